// The page's call against a WebRTC peer nobody here wrote: Debian's aiortc,
// driven by aiortc_callee.py, answers a call placed by the page (behind the
// fake bridge), takes its one complete offer, answers with one SDP and
// receives the page's audio. aiortc gathers no loopback candidates, so the
// test's namespace gets a veth pair with private addresses first (the
// kernel here has no dummy interfaces); nothing leaves the namespace.
//
//   node tests/e2e/call_aiortc_e2e.mjs       (inside with-test-env.sh: root of its namespaces)
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { CALL_ARGS, calls, closePage, emit, openPage, startBrowser } from '../../ui/test/support/browser.js';
import { until } from '../../ui/test/support/until.js';

const kDeadline = 30000;
const kPeer = 'c0000000-0000-4000-8000-00000000000c';

for (const args of [['link', 'add', 'qfcall0', 'type', 'veth', 'peer', 'name', 'qfcall1'],
  ['addr', 'add', '10.77.0.1/24', 'dev', 'qfcall0'], ['addr', 'add', '10.77.0.2/24', 'dev', 'qfcall1'],
  ['link', 'set', 'qfcall0', 'up'], ['link', 'set', 'qfcall1', 'up']]) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `ip ${args.join(' ')}: ${r.stderr}`);
}

const callee = spawn('/usr/bin/python3', [fileURLToPath(new URL('./aiortc_callee.py', import.meta.url))],
  { stdio: ['pipe', 'pipe', 'pipe'] });
let stderr = '';
callee.stderr.setEncoding('utf8');
callee.stderr.on('data', (s) => { stderr += s; });
let frames = 0;
const errors = [];
let page;
const env = await startBrowser({ args: CALL_ARGS, full: true });
try {
  createInterface({ input: callee.stdout }).on('line', (line) => {
    const obj = JSON.parse(line);
    if (obj.error) errors.push(obj.error);
    if (typeof obj.frames === 'number') frames = obj.frames;
    if (obj.kind) {
      emit(page, 'call-signal', { group: 'g', from: kPeer, from_name: 'aiortc', call_id: obj.call_id, kind: obj.kind, data: obj.data })
        .catch(() => {});
    }
  });
  page = await openPage(env, {
    bridge: { forward: ['call_signal'], responses: { call_ice_servers: { result: [] } } },
    expose: {
      __qfForward: async (name, args) => {
        if (name === 'call_signal') callee.stdin.write(`${JSON.stringify({ kind: args.kind, call_id: args.callId, data: args.data })}\n`);
        return { result: null };
      },
    },
  });
  await page.evaluate((detail) => window.dispatchEvent(new CustomEvent('marlicot-start-call', { detail })),
    { group: 'g', peer: kPeer, peerName: 'aiortc', video: false });
  await page.locator('.call-layer.phase-active').waitFor({ timeout: kDeadline });
  await until(() => `50 audio frames at aiortc (${frames} so far)\n${stderr}`, () => frames >= 50 || errors.length > 0, kDeadline);
  assert.deepEqual(errors, [], stderr);
  assert.ok(frames >= 50, `aiortc received ${frames} audio frames\n${stderr}`);

  const sent = (await calls(page, 'call_signal')).map((c) => c.args.kind);
  assert.deepEqual(sent.slice(0, 2), ['ring', 'offer'], 'one offer, no candidates on their own');
  const lines = (await calls(page, 'call_diag')).map((c) => c.args.line);
  assert.ok(lines.some((l) => l.endsWith(' connection connected')), lines.join('\n'));
  await page.locator('.call-btn.hangup').click();
  await page.locator('.call-layer').waitFor({ state: 'detached', timeout: kDeadline });
  assert.deepEqual(page.problems, []);
} finally {
  if (page) await closePage(page);
  await env.close();
  callee.kill();
}
console.log('call against aiortc: ok');
