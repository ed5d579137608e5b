// A static server for the built page on 127.0.0.1, answering like the native
// shell: unknown paths fall back to index.html, and HTML responses carry the
// shipped content security policy with the script module's hash.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join, normalize, extname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const DIST = fileURLToPath(new URL('../../dist/', import.meta.url));
const kPolicy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
const kTypes = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript', '.png': 'image/png' };

export function scriptHash() {
  const js = readdirSync(join(DIST, 'assets')).filter((f) => f.endsWith('.js'));
  if (js.length !== 1) throw new Error(`expected one script module in dist/assets, found ${js.length}`);
  const digest = createHash('sha256').update(readFileSync(join(DIST, 'assets', js[0]))).digest('base64');
  return `'sha256-${digest}'`;
}

export function policy() {
  return `${kPolicy}; script-src 'self' ${scriptHash()}`;
}

/**
 * `extra`: {path: {type, body}} served before dist/ (test-only pages), or
 * {path: {handle(req, res)}} answered by the test itself (a reply it holds).
 */
export async function startServer({ extra = {} } = {}) {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('dist/ is missing: run npm run build first');
  const csp = policy();
  const server = createServer((req, res) => {
    const pathname = new URL(req.url, 'http://x').pathname;
    if (Object.hasOwn(extra, pathname) && typeof extra[pathname].handle === 'function') {
      extra[pathname].handle(req, res);
      return;
    }
    if (Object.hasOwn(extra, pathname)) {
      const { type, body } = extra[pathname];
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store', ...(type.startsWith('text/html') ? { 'Content-Security-Policy': csp } : {}) });
      res.end(body);
      return;
    }
    const path = normalize(decodeURIComponent(pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file) || path.endsWith('/')) file = join(DIST, 'index.html');
    const immutable = path.startsWith('/assets/') && file !== join(DIST, 'index.html');
    const headers = { 'Content-Type': kTypes[extname(file)] ?? 'application/octet-stream', 'Cache-Control': immutable ? 'public, max-age=31536000, immutable' : 'no-store' };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = csp;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}
