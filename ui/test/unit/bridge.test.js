import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

// The bridge modules read `window`, `document` and FileReader when called;
// here they are small stand-ins around a recording shell.
const shell = { calls: [], reply: () => Promise.resolve(null), listeners: [] };
globalThis.window = {
  __qf: {
    invoke: (name, args) => { shell.calls.push({ name, args }); return shell.reply(name, args); },
    listen: (event, handler) => { shell.listeners.push({ event, handler }); return Promise.resolve(() => {}); },
  },
};
const rootClasses = new Set();
globalThis.document = { documentElement: { classList: { contains: (c) => rootClasses.has(c) } } };
globalThis.FileReader = class {
  readAsDataURL(blob) {
    blob.arrayBuffer().then(
      (buf) => { this.result = `data:${blob.type || 'application/octet-stream'};base64,` + Buffer.from(buf).toString('base64'); this.onload(); },
      (e) => { this.error = e; this.onerror(); },
    );
  }
};

const { NativeBridge } = await import('../../src/bridge/bridge.js');
const { COMMANDS, methodName, eventMethodName } = await import('../../src/bridge/commands.js');
const { errorText } = await import('../../src/bridge/shell.js');

beforeEach(() => {
  shell.calls = [];
  shell.listeners = [];
  shell.reply = () => Promise.resolve(null);
  rootClasses.clear();
});

describe('NativeBridge methods', () => {
  test('81 command methods, 8 event methods and sendChatFile', () => {
    const names = Object.keys(NativeBridge);
    assert.equal(names.filter((n) => /^on[A-Z]/.test(n)).length, 8);
    assert.equal(names.filter((n) => !/^on[A-Z]/.test(n)).length, 81);
    assert.ok(!('sendChatFileB64' in NativeBridge), 'the Base64 upload is reached through sendChatFile');
  });

  const names = [
    ['get_state', 'getState'], ['set_custom_sound_data', 'setCustomSoundData'], ['call_ice_servers', 'callIceServers'],
  ];
  for (const [command, method] of names) test(`${command} is ${method}`, () => assert.equal(methodName(command), method));
  test('event method names', () => {
    assert.equal(eventMethodName('state-changed'), 'onStateChanged');
    assert.equal(eventMethodName('update-available'), 'onUpdateAvailable');
  });

  const calls = [
    { run: () => NativeBridge.getState(), name: 'get_state', args: {} },
    { run: () => NativeBridge.callSignal('g1', 'd1', 'c1', 'ring', '{}'), name: 'call_signal', args: { group: 'g1', to: 'd1', callId: 'c1', kind: 'ring', data: '{}' } },
    { run: () => NativeBridge.setAppearanceSync(null, '{"theme":"nord"}', false), name: 'set_appearance_sync', args: { group: null, appearance: '{"theme":"nord"}', changed: false } },
    { run: () => NativeBridge.contactAnswer('r1', true, ['a', 'b']), name: 'contact_answer', args: { requestId: 'r1', accept: true, devices: ['a', 'b'] } },
    { run: () => NativeBridge.openChatFile('g', 'i', true), name: 'open_chat_file', args: { groupId: 'g', id: 'i', reveal: true } },
  ];
  for (const c of calls) {
    test(`${c.name} sends its keys in order`, async () => {
      await c.run();
      assert.equal(shell.calls.length, 1);
      assert.equal(shell.calls[0].name, c.name);
      assert.deepEqual(Object.entries(shell.calls[0].args), Object.entries(c.args));
    });
  }

  test('every command name is unique and snake_case', () => {
    const seen = new Set();
    for (const [name] of COMMANDS) {
      assert.match(name, /^[a-z0-9]+(_[a-z0-9]+)*$/);
      assert.ok(!seen.has(name), name);
      seen.add(name);
    }
  });

  test('a row is name, keys and at most the mark "async"', () => {
    for (const row of COMMANDS) {
      assert.ok(row.length === 2 || (row.length === 3 && row[2] === 'async'), row[0]);
    }
  });
});

describe('rejections carry the native text unchanged', () => {
  const cases = [
    { why: 'a string', reject: () => Promise.reject('группа не найдена'), want: 'группа не найдена' },
    { why: 'an Error', reject: () => Promise.reject(new Error('сервер не ответил')), want: 'сервер не ответил' },
    { why: 'a record with a message', reject: () => Promise.reject({ message: 'нет связи с сервером' }), want: 'нет связи с сервером' },
    { why: 'a synchronous throw', reject: () => { throw new TypeError('bad args'); }, want: 'bad args' },
    { why: 'a bare record', reject: () => Promise.reject({ code: 7 }), want: '{"code":7}' },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      shell.reply = c.reject;
      await assert.rejects(NativeBridge.joinGroup('123456'), (e) => {
        assert.equal(typeof e, 'string');
        assert.equal(e, c.want);
        return true;
      });
    });
  }
  test('no shell at all', async () => {
    const saved = window.__qf;
    delete window.__qf;
    try {
      await assert.rejects(NativeBridge.getState(), (e) => typeof e === 'string' && !e.startsWith('Error'));
    } finally {
      window.__qf = saved;
    }
  });
  test('errorText never gives [object Object]', () => {
    for (const v of [{}, { a: 1 }, undefined, null, 5]) assert.notEqual(errorText(v), '[object Object]');
  });
});

describe('events', () => {
  test('payload handlers get the payload, whole handlers the record', async () => {
    const got = {};
    await NativeBridge.onChatChanged((p) => { got.chat = p; });
    await NativeBridge.onStateChanged((r) => { got.state = r; });
    for (const { event, handler } of shell.listeners) handler({ event, id: 3, payload: event === 'chat-changed' ? 'g-1' : null });
    assert.equal(got.chat, 'g-1');
    assert.deepEqual(got.state, { event: 'state-changed', id: 3, payload: null });
  });
});

describe('sendChatFile', () => {
  test('desktop: raw bytes with percent-encoded headers', async () => {
    const file = new File([new Uint8Array([0, 1, 2, 255])], 'отчёт за май (v2).pdf');
    await NativeBridge.sendChatFile('g 1/ä', file, '');
    const { name, args } = shell.calls[0];
    assert.equal(name, 'send_chat_file');
    assert.ok(args.body instanceof Uint8Array);
    assert.deepEqual([...args.body], [0, 1, 2, 255]);
    assert.deepEqual(args.headers, {
      'x-group-id': 'g%201%2F%C3%A4',
      'x-file-name': '%D0%BE%D1%82%D1%87%D1%91%D1%82%20%D0%B7%D0%B0%20%D0%BC%D0%B0%D0%B9%20(v2).pdf',
      'x-caption': '',
    });
    for (const v of Object.values(args.headers)) assert.match(v, /^[\x21-\x7e]*$/, 'visible ASCII only');
  });

  test('desktop: the caption defaults to empty and keeps unreserved marks', async () => {
    await NativeBridge.sendChatFile('g', new File(['x'], 'a.txt'));
    assert.equal(shell.calls[0].args.headers['x-caption'], '');
    await NativeBridge.sendChatFile('g', new File(['x'], "a-_.!~*'()b.txt"), 'hi there');
    assert.equal(shell.calls[1].args.headers['x-file-name'], "a-_.!~*'()b.txt");
    assert.equal(shell.calls[1].args.headers['x-caption'], 'hi%20there');
  });

  test('mobile: Base64 record, a nameless file goes as "file"', async () => {
    rootClasses.add('mobile');
    await NativeBridge.sendChatFile('g', new File([new Uint8Array([104, 105])], ''), 'cap');
    assert.deepEqual(shell.calls[0], { name: 'send_chat_file_b64', args: { groupId: 'g', name: 'file', data: 'aGk=', caption: 'cap' } });
  });

  test('mobile: a read failure rejects with text', async () => {
    rootClasses.add('mobile');
    const broken = { name: 'x', type: '', arrayBuffer: () => Promise.reject(new Error('gone')) };
    await assert.rejects(NativeBridge.sendChatFile('g', broken), (e) => e === 'gone');
    assert.equal(shell.calls.length, 0);
  });
});
