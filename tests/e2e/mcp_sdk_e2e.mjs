// The official MCP client (its npm package, pinned in tests/e2e/mcp_sdk)
// starts `quillfern --mcp` as AI tools do, with an explicit environment:
// it connects, lists the ten tools, and its tool calls reach a device
// harness's control channel and a fake control server; every result must
// pass the client's own schema checks.
//
// Usage: node mcp_sdk_e2e.mjs PATH_TO_quillfern PATH_TO_qf_device_harness
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(path.join(import.meta.dirname, 'mcp_sdk', 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const [quillfern, harness] = process.argv.slice(2);
// Long waits of the tools (up to 300 s) exceed the client's 60 s default.
const CALL_OPTIONS = { timeout: 400_000 };
const ACCESS_OFF = 'Доступ ИИ-агентов выключен в окне Quillfern (раздел «ИИ-агенты»).';

// One device harness process: JSON lines in and out.
async function startDevice(home) {
  const proc = spawn(harness, ['--data-home', home, '--no-discovery'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on('line', (line) => {
    const obj = JSON.parse(line);
    if ('event' in obj) return;
    const next = waiting.shift();
    if (next) next(obj);
  });
  const line = () =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no line from the device within 10 s')), 10_000);
      waiting.push((obj) => {
        clearTimeout(timer);
        resolve(obj);
      });
    });
  const ready = await line();
  assert.ok(ready.ready, JSON.stringify(ready));
  return {
    async call(cmd, args) {
      const reply = line();
      proc.stdin.write(JSON.stringify({ cmd, args }) + '\n');
      return reply;
    },
    async quit() {
      const ended = new Promise((resolve) => proc.on('exit', resolve));
      await this.call('quit');
      assert.equal(await ended, 0);
    },
  };
}

async function connect(home) {
  // Only what AI tools pass their tool servers, plus the data folder's base.
  const env = { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: home };
  const client = new Client({ name: 'claude-code', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: quillfern, args: ['--mcp'], env, stderr: 'inherit' }));
  return client;
}

function errorText(result) {
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  return result.content[0].text;
}

async function checkAgainstDevice(root) {
  const home = path.join(root, 'device');
  const device = await startDevice(home);
  const client = await connect(home);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'quillfern', title: 'Quillfern', version: '0.14.3' });
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [
      'marlicot_status', 'marlicot_copy', 'marlicot_paste', 'marlicot_history', 'marlicot_groups',
      'marlicot_chat_read', 'marlicot_chat_send', 'marlicot_ask_human', 'marlicot_send', 'marlicot_receive',
    ]);

    assert.equal((await device.call('set_agent_access', { enabled: false })).ok, true);
    let result = await client.callTool({ name: 'marlicot_status', arguments: {} }, undefined, CALL_OPTIONS);
    assert.equal(errorText(result), ACCESS_OFF);

    assert.equal((await device.call('set_agent_access', { enabled: true })).ok, true);
    result = await client.callTool({ name: 'marlicot_status', arguments: {} }, undefined, CALL_OPTIONS);
    // The method's body comes with the agent methods; the channel answers
    // for it until then.
    assert.equal(errorText(result), 'method status is not available in this version');

    result = await client.callTool({ name: 'marlicot_nope', arguments: {} }, undefined, CALL_OPTIONS);
    assert.equal(errorText(result), 'unknown tool marlicot_nope');
  } finally {
    await client.close();
    await device.quit();
  }
}

// A control server that answers every request with the next scripted line.
async function fakeControl(home, replies) {
  const server = net.createServer((socket) => {
    let buf = '';
    socket.on('data', (chunk) => {
      buf += chunk;
      if (!buf.includes('\n')) return;
      socket.end(replies.shift() + '\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const dir = path.join(home, 'app.marlicot.desktop');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'control.json'), JSON.stringify({ port: server.address().port, token: 't' }));
  return server;
}

async function checkResultsTheClientAccepts(root) {
  const home = path.join(root, 'fake');
  const server = await fakeControl(home, [
    '{"ok":true,"result":{"a":[1,"é"]}}',
    '{"ok":true}',
    '{"ok":true,"result":[1,2]}',
    '{"error":"","ok":false}',
  ]);
  const client = await connect(home);
  try {
    const call = () => client.callTool({ name: 'marlicot_groups', arguments: {} }, undefined, CALL_OPTIONS);
    let result = await call();
    assert.deepEqual(result.structuredContent, { a: [1, 'é'] });
    assert.equal(result.isError, false);
    // Results that are not objects come without structured content, which
    // the client would refuse as null or as an array.
    result = await call();
    assert.deepEqual(result.content, [{ type: 'text', text: 'null' }]);
    assert.equal('structuredContent' in result, false);
    result = await call();
    assert.deepEqual(result.content, [{ type: 'text', text: '[\n  1,\n  2\n]' }]);
    result = await call();
    assert.equal(errorText(result), '');
  } finally {
    await client.close();
    server.close();
  }
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qf-mcp-sdk-'));
try {
  await checkAgainstDevice(root);
  await checkResultsTheClientAccepts(root);
  console.log('mcp sdk e2e: ok');
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
