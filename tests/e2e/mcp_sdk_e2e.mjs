// The official MCP client (its npm package, pinned in tests/e2e/mcp_sdk)
// starts `quillfern --mcp` as AI tools do, with an explicit environment:
// it connects, lists the tools, and its tool calls reach a device
// harness's control channel and a fake control server; every result must
// pass the client's own schema checks. Then two devices in one group, each
// with its own client: a message with a file on the agent channel, an
// agent's chat message, and a question that only a person answers.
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
import { until } from './devtools.mjs';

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
    ready: ready.ready,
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
    assert.equal(result.isError, false, JSON.stringify(result));
    assert.equal(result.structuredContent.this_device.id, device.ready.device_id);
    assert.deepEqual(result.structuredContent.devices, []);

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

// A device command that must succeed; its result.
async function ok(device, cmd, args) {
  const reply = await device.call(cmd, args);
  assert.ok(reply.ok, JSON.stringify(reply));
  return reply.result;
}

function structured(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.structuredContent;
}

async function checkTwoDevices(root) {
  const homeA = path.join(root, 'a');
  const homeB = path.join(root, 'b');
  const a = await startDevice(homeA);
  const b = await startDevice(homeB);
  const clientA = await connect(homeA);
  const clientB = await connect(homeB);
  const tool = (client, name, args) => client.callTool({ name, arguments: args }, undefined, CALL_OPTIONS);
  try {
    await ok(b, 'add_peer', { address: `127.0.0.1:${a.ready.listen_port}` });
    const groupId = await ok(a, 'create_group', { name: 'Agents' });
    const invite = await ok(a, 'invite_to_group', { groupId });
    await ok(b, 'join_group', { code: invite.code });

    // B's agent is already waiting on "jobs" when A's agent sends there.
    const waiting = tool(clientB, 'marlicot_receive', { channel: 'jobs', wait_seconds: 60 });
    const file = path.join(root, 'report?.txt');
    fs.writeFileSync(file, 'report body');
    const sent = structured(await tool(clientA, 'marlicot_send', {
      channel: 'jobs', text: 'job-1', file_path: file, device: b.ready.device_id,
    }));
    assert.deepEqual(sent.failed, []);
    assert.deepEqual(sent.delivered, [b.ready.device_name]);
    const got = structured(await waiting);
    assert.equal(got.messages.length, 1, JSON.stringify(got));
    const item = got.messages[0];
    assert.equal(item.id, sent.id);
    assert.equal(item.text, 'job-1');
    assert.equal(item.from_device, a.ready.device_name);
    assert.equal(item.file_name, 'report?.txt');
    assert.equal(item.file_path, path.join(b.ready.data_dir, 'inbox', `${sent.id.slice(0, 8)}-report_.txt`));
    assert.equal(fs.readFileSync(item.file_path, 'utf8'), 'report body');
    assert.equal(got.cursor, item.seq);

    // An agent's chat message reaches B's chat under the agent's name.
    structured(await tool(clientA, 'marlicot_chat_send', { group: 'Agents', text: 'from the agent', as: 'Claude' }));
    const posted = await until('the agent message on B', async () => {
      const items = await ok(b, 'get_chat', { groupId });
      return items.find((i) => i.text === 'from the agent');
    });
    assert.equal(posted.author, 'Claude');
    assert.equal(posted.device_id, a.ready.device_id);

    // A question: another agent's reply does not answer it, a person's does.
    const asking = tool(clientA, 'marlicot_ask_human', { group: 'Agents', question: 'ship it?', as: 'Claude', wait_seconds: 60 });
    await until('the question on B', async () => {
      const items = await ok(b, 'get_chat', { groupId });
      return items.find((i) => i.text === 'ship it?' && i.ask);
    });
    structured(await tool(clientB, 'marlicot_chat_send', { group: 'Agents', text: 'an agent says no', as: 'Other' }));
    await until('the other agent on A', async () => {
      const items = await ok(a, 'get_chat', { groupId });
      return items.find((i) => i.text === 'an agent says no');
    });
    await ok(b, 'send_chat_text', { groupId, text: 'yes, ship it' });
    const answer = structured(await asking);
    assert.equal(answer.answered, true, JSON.stringify(answer));
    assert.equal(answer.answer.text, 'yes, ship it');
    assert.equal(answer.answer.is_human, true);
  } finally {
    await clientA.close();
    await clientB.close();
    await a.quit();
    await b.quit();
  }
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qf-mcp-sdk-'));
try {
  await checkAgainstDevice(root);
  await checkResultsTheClientAccepts(root);
  await checkTwoDevices(root);
  console.log('mcp sdk e2e: ok');
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
