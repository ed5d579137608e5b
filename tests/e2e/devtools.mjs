// The real windowed program under test, driven through the web engine's
// debugging port (loopback, inside the test's private network): its pages
// and a minimal DevTools client for one page, its control channel, the
// processes below it, and a poll that bounds only failure. Node runs it
// with --experimental-websocket.
import { readdirSync, readFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { join } from 'node:path';

/** The program's environment: its own data and settings folders below `home`, its debugging port. */
export function programEnv(home, port) {
  return {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  };
}

// Sends request lines over one control connection; resolves with the parsed
// reply lines once there is one per request.
export function controlExchange(port, requests) {
  return new Promise((resolve, reject) => {
    const socket = createConnection({ host: '127.0.0.1', port });
    let data = '';
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('control channel: no reply')); }, 10000);
    socket.on('error', reject);
    socket.on('data', (d) => {
      data += d;
      const lines = data.split('\n').filter((l) => l.length > 0);
      if (lines.length === requests.length) {
        clearTimeout(timer);
        socket.end();
        resolve(lines.map((l) => JSON.parse(l)));
      }
    });
    socket.write(requests.map((r) => JSON.stringify(r) + '\n').join(''));
  });
}

/** Every process below `pid`: its id, its state letter (Z: ended, not reaped) and its arguments. */
export function processesBelow(pid) {
  const all = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').slice(0, -1);
      all.push({ pid: Number(entry), ppid: Number(ppid), state, argv });
    } catch {}  // ended while we looked
  }
  const below = [];
  const walk = (parent) => {
    for (const p of all.filter((q) => q.ppid === parent)) {
      below.push(p);
      walk(p.pid);
    }
  };
  walk(pid);
  return below;
}

export { sleep, until, STEP_LIMIT } from '../../ui/test/support/until.js';

/**
 * Ends the windowed program with SIGTERM and waits for it. A program still
 * running `ms` later has hung on the way out: the run fails (exit code 1)
 * and the program is killed.
 */
export async function stopProgram(app, ms = 60000) {
  if (app.exitCode !== null || app.signalCode !== null) return;
  let timer;
  const exited = await new Promise((r) => {
    app.once('exit', () => r(true));
    timer = setTimeout(() => r(false), ms);
    app.kill('SIGTERM');
  });
  clearTimeout(timer);
  if (!exited) {
    console.error(`the program did not exit within ${ms} ms of SIGTERM`);
    process.exitCode = 1;
    app.kill('SIGKILL');
  }
}

/** The pages the debugging port on `port` lists. */
export async function pages(port) {
  const res = await fetch(`http://127.0.0.1:${port}/json`, { signal: AbortSignal.timeout(10000) });
  return res.json();
}

// A minimal DevTools client for one page.
export async function attach(page) {
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = fail; });
  let next = 1;
  const waiting = new Map();
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.id && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  };
  // Every call has a deadline, so a page that stops answering fails the run
  // with the call it was asked instead of hanging until the outer time-out.
  const send = (method, params = {}, ms = 30000) => new Promise((ok, fail) => {
    const id = next++;
    const timer = setTimeout(() => {
      waiting.delete(id);
      fail(new Error(`no answer to ${method} ${JSON.stringify(params).slice(0, 200)}`));
    }, ms);
    waiting.set(id, (msg) => { clearTimeout(timer); ok(msg); });
    ws.send(JSON.stringify({ id, method, params }));
  });
  const evaluate = async (expression) => {
    const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.result.exceptionDetails) throw new Error(r.result.exceptionDetails.exception?.description ?? 'exception');
    return r.result.result.value;
  };
  return { send, evaluate, close: () => ws.close() };
}
