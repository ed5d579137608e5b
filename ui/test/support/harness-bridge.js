// Pages backed by real devices: a device-harness process (qf_device_harness)
// stands behind a page's window.__qf. The page's invoke becomes a harness
// command line carrying an id that the reply echoes; a rejection carries the
// native error value unchanged (as the shell's own bridge does); the
// device's events for the main window (and those for every window) reach the
// page's listeners in the order the device wrote them. Window operations
// answer null, as the fake bridge's do.
//
// Raw-body commands ({body, headers}) travel in the harness's raw-body form:
// the bytes as Base64 in "body_b64", the headers beside them.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { LINUX_UA, newContext } from './browser.js';

const kReplyDeadlineMs = 60000;

/** One device-harness process with its own data folder. */
export class HarnessDevice {
  /**
   * Starts the device and waits for its "ready" line. `env` is the process
   * environment (DISPLAY above all); `timings` overrides the Timings table;
   * `args` are more harness options (e.g. "--pow-bits", "8").
   */
  static async start(harness, home, { env = process.env, timings = '{"presence_period_ms": 50}', args = [] } = {}) {
    const device = new HarnessDevice(harness, home, env, timings, args);
    device.ready = await device.readyLine;
    return device;
  }

  constructor(harness, home, env, timings, args = []) {
    this.home = home;
    this.proc = spawn(harness, ['--data-home', home, '--no-discovery', '--timings', timings, ...args],
      { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (s) => { this.stderr += s; });
    this.pending = new Map();
    this.listeners = new Set();
    this.nextId = 1;
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.readyLine = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`device did not start:\n${this.stderr}`)), 20000);
      this.proc.on('exit', () => { clearTimeout(timer); reject(new Error(`device ended at start:\n${this.stderr}`)); });
      // {"ready": {...}} or, when the device could not start, {"ready": null, "error": text}.
      this.onReady = (line) => {
        clearTimeout(timer);
        if (line.ready) resolve(line.ready); else reject(new Error(`device did not start: ${line.error}\n${this.stderr}`));
      };
    });
    this.readyLine.catch(() => {});
    // A write racing the device's exit fails with EPIPE; the exit handler
    // below answers whatever was pending.
    this.proc.stdin.on('error', () => {});
    this.ended = false;
    this.proc.on('exit', () => {
      this.ended = true;
      for (const p of this.pending.values()) p.fail(new Error(`device ended before answering ${p.cmd}:\n${this.stderr}`));
      this.pending.clear();
    });
    createInterface({ input: this.proc.stdout }).on('line', (line) => this.take(line));
  }

  take(line) {
    let obj;
    try { obj = JSON.parse(line); } catch { throw new Error(`not a JSON line from the device: ${line}`); }
    if ('ready' in obj) {
      this.onReady(obj);
    } else if (typeof obj.event === 'string') {
      for (const listener of this.listeners) listener(obj);
    } else if ('ok' in obj && this.pending.has(obj.id)) {
      const p = this.pending.get(obj.id);
      this.pending.delete(obj.id);
      p.settle(obj);
    }
  }

  /**
   * The reply line {id, cmd, ok, result|error} of one command. `raw`
   * ({bodyB64, headers}) sends it in the raw-body form instead of `args`.
   */
  send(cmd, args = {}, raw = null) {
    // The program's page ends with its process (a restart, say), so nothing
    // answers a call its page makes after that: neither does this.
    if (this.ended) return new Promise(() => {});
    const id = `c${this.nextId++}`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no reply to ${cmd} within ${kReplyDeadlineMs} ms`));
      }, kReplyDeadlineMs);
      this.pending.set(id, {
        cmd,
        settle: (reply) => { clearTimeout(timer); resolve(reply); },
        fail: (e) => { clearTimeout(timer); reject(e); },
      });
      const line = raw ? { id, cmd, body_b64: raw.bodyB64, headers: raw.headers ?? {} } : { id, cmd, args };
      this.proc.stdin.write(`${JSON.stringify(line)}\n`);
    });
  }

  /** The command's result; a refusal throws an Error holding the native value. */
  async call(cmd, args = {}) {
    const reply = await this.send(cmd, args);
    if (!reply.ok) throw Object.assign(new Error(`${cmd} failed: ${JSON.stringify(reply.error)}`), { native: reply.error });
    return reply.result;
  }

  /** Events as the device writes them: {event, target, payload}; returns the remover. */
  onEvent(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Asks the device to quit and checks that it ended cleanly. */
  async quit() {
    await this.call('quit');
    const { code, signal } = await this.exited;
    if (code !== 0) throw new Error(`device exit ${code ?? signal}:\n${this.stderr}`);
    if (this.stderr.includes('still running')) throw new Error(`tasks left running:\n${this.stderr}`);
  }

  kill() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGKILL');
  }
}

// Runs in the page before its own scripts: window.__qf over the binding the
// test exposes (__qfHarnessInvoke) and the event entry it calls
// (__qfHarnessEvent). Must not reference anything outside itself.
function installHarnessBridge() {
  const listeners = {};
  window.__qfHarnessEvent = (event, payload) => {
    for (const handler of (listeners[event] || []).slice()) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const none = () => Promise.resolve(null);
  const toBase64 = (body) => {
    const bytes = body instanceof Uint8Array ? body : new Uint8Array(body);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  window.__qf = Object.freeze({
    frameless: false,
    invoke(name, args) {
      let sent;
      if (args && (args.body instanceof Uint8Array || args.body instanceof ArrayBuffer)) {
        const headers = {};
        for (const [k, v] of Object.entries(args.headers || {})) headers[String(k)] = String(v);
        sent = window.__qfHarnessInvoke(String(name), null, JSON.stringify({ bodyB64: toBase64(args.body), headers }));
      } else {
        sent = window.__qfHarnessInvoke(String(name), JSON.stringify(args === undefined ? {} : args), null);
      }
      return sent.then((reply) => (reply.ok ? reply.result : Promise.reject(reply.error)));
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => { listeners[event] = (listeners[event] || []).filter((h) => h !== handler); });
    },
    window: Object.freeze({
      minimize: none, toggleMaximize: none, close: none, startDragging: none, setTheme: none, setSize: none,
      setPosition: none, setIgnoreCursorEvents: none, primaryMonitor: none, cursorPosition: none, onDragDrop: none,
    }),
    app: Object.freeze({ version: () => Promise.resolve('0.0.0-test') }),
    deepLink: Object.freeze({ current: none, onOpen: () => Promise.resolve(() => {}) }),
    dialog: Object.freeze({ open: none }),
    builtin: none,
  });
}

/**
 * A page in a browser context of its own (storage not shared with other
 * devices' pages) whose bridge is `device`. Console errors are collected in
 * page.problems. `env` comes from startBrowser.
 */
export async function openHarnessPage(env, device, { viewport = { width: 460, height: 740 } } = {}) {
  const context = await newContext(env, { userAgent: LINUX_UA, locale: 'en-US', viewport });
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(m.text()); });
  page.on('pageerror', (e) => page.problems.push(String(e)));
  await page.exposeBinding('__qfHarnessInvoke', async (_source, name, argsJson, rawJson) => {
    const reply = rawJson === null ? await device.send(name, JSON.parse(argsJson))
      : await device.send(name, {}, JSON.parse(rawJson));
    return { ok: reply.ok, result: reply.result ?? null, error: reply.error ?? null };
  });
  // Events go to the page one after another, in the device's order.
  let chain = Promise.resolve();
  const stop = device.onEvent(({ event, target, payload }) => {
    if (target !== null && target !== 'main') return;
    chain = chain.then(() => page.evaluate(([e, p]) => window.__qfHarnessEvent?.(e, p), [event, payload ?? null]))
      .catch(() => {});
  });
  page.on('close', stop);
  await page.addInitScript(installHarnessBridge);
  await page.goto(env.server.url + '/index.html');
  await page.locator('.app').waitFor();
  page.closeAll = async () => { stop(); await context.close(); };
  return page;
}
