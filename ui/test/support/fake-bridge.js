// The fake native shell: installs window.__qf before the page script runs,
// answers commands from a script of responses, records every call, and lets a
// test raise native events. Runs inside the page (passed to addInitScript),
// so it must not reference anything outside itself.
//
// config.responses: {command: plan}, where plan is {result}, {error} (the
//   rejection value, given as is), {pending: true} (settled later through
//   __qfTest.settle), or an array of specs used one per call (the last repeats).
// config.frameless: sets __qf.frameless.
// config.window: {op: plan} answers of the window operations (primaryMonitor,
//   cursorPosition, setIgnoreCursorEvents, ...); __qfTest.opsOf(op) lists the
//   arguments of each call; a plan {pending: true} holds the calls until
//   __qfTest.settleWindow(op) answers the oldest.
// config.mobileHost: {shared: text, openFile: text} installs
//   window.MarlicotAndroid: takeShared answers `shared` once and then ""
//   (__qfTest.sharedTaken counts its calls); openFile records its path and
//   answers `openFile` ("" by default). __qfTest.share(text) shares again:
//   the host holds `text` and raises the share event, as a host does when
//   the user shares into the running program.
// config.dialog: the answer of dialog.open ({result} or {error}); null by default.
//   __qfTest.dialogCalls records its options.
// config.deepLink: the answer of deepLink.current ({result: [text]} or
//   {error}); null by default. __qfTest.openLink(addresses) hands a new-deep-
//   link event to every handler the page gave deepLink.onOpen.
// Drag-and-drop: __qfTest.drag(payload) hands a drag step to every handler the
//   page gave window.onDragDrop, and answers how many there were.
// config.forward: command names answered by the page's exposed function
//   window.__qfForward(name, args) (a node function, see openPage's expose)
//   instead of a plan, e.g. to carry call_signal to another page; it answers
//   {result} or {error} (the rejection value).
// config.fresh: empties localStorage when the page first loads (not on a
//   reload), so pages that share a context start alike.
// config.brokenStorage: every localStorage access throws.
// config.storage: {key: text} written before the page starts.
export function installFakeBridge(config) {
  const responses = Object.assign({}, config.responses || {});
  const listeners = {};
  const pending = [];
  const dragHandlers = [];
  const linkHandlers = [];
  const test = {
    dialogCalls: [],
    drag(payload) {
      const list = dragHandlers.slice();
      for (const handler of list) handler(payload);
      return list.length;
    },
    openLink(addresses) {
      const list = linkHandlers.slice();
      for (const handler of list) handler(addresses);
      return list.length;
    },
    calls: [],
    windowOps: [],
    events: [],
    respond(name, plan) { responses[name] = plan; },
    emit(event, payload) {
      const list = (listeners[event] || []).slice();
      for (const handler of list) handler({ event, id: 1, payload });
      return list.length;
    },
    listenerCount(event) { return (listeners[event] || []).length; },
    callsOf(name) { return test.calls.filter((c) => c.name === name); },
    settle(name, plan) {
      const i = pending.findIndex((p) => p.name === name);
      if (i < 0) return false;
      const [p] = pending.splice(i, 1);
      if ('error' in plan) p.reject(plan.error); else p.resolve(plan.result ?? null);
      return true;
    },
  };
  function answer(name) {
    let plan = responses[name];
    if (Array.isArray(plan)) plan = plan.length > 1 ? plan.shift() : plan[0];
    if (!plan) return Promise.resolve(null);
    if (plan.pending) return new Promise((resolve, reject) => pending.push({ name, resolve, reject }));
    if ('error' in plan) return Promise.reject(plan.error);
    return Promise.resolve(plan.result === undefined ? null : JSON.parse(JSON.stringify(plan.result)));
  }
  // Window operations answer from config.window ({op: plan}, plans as for
  // commands; null by default), changed later through __qfTest.respondWindow.
  // A plan {pending: true} holds each call until __qfTest.settleWindow(op).
  const windowPlans = Object.assign({}, config.window || {});
  const windowPending = [];
  test.respondWindow = (name, plan) => { windowPlans[name] = plan; };
  test.settleWindow = (name) => {
    const i = windowPending.findIndex((p) => p.name === name);
    if (i < 0) return false;
    windowPending.splice(i, 1)[0].resolve(null);
    return true;
  };
  test.opsOf = (name) => test.windowOps.filter((o) => o.op === name).map((o) => o.args);
  const op = (name) => (...args) => {
    test.windowOps.push({ op: name, args });
    let plan = windowPlans[name];
    if (Array.isArray(plan)) plan = plan.length > 1 ? plan.shift() : plan[0];
    if (!plan) return Promise.resolve(null);
    if (plan.pending) return new Promise((resolve) => windowPending.push({ name, resolve }));
    if ('error' in plan) return Promise.reject(plan.error);
    return Promise.resolve(plan.result === undefined ? null : JSON.parse(JSON.stringify(plan.result)));
  };
  window.__qfTest = test;
  window.__qf = {
    frameless: config.frameless === true,
    invoke(name, args) {
      if (args && args.body instanceof Uint8Array) {
        test.calls.push({ name, at: Date.now(), raw: true, body: Array.from(args.body), headers: Object.assign({}, args.headers) });
      } else {
        test.calls.push({ name, at: Date.now(), args: JSON.parse(JSON.stringify(args)) });
      }
      if ((config.forward || []).includes(name)) {
        return window.__qfForward(name, JSON.parse(JSON.stringify(args)))
          .then((r) => (r && 'error' in r ? Promise.reject(r.error) : (r ? r.result ?? null : null)));
      }
      return answer(name);
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = (listeners[event] || []).filter((h) => h !== handler);
      });
    },
    window: {
      minimize: op('minimize'), toggleMaximize: op('toggleMaximize'), close: op('close'),
      startDragging: op('startDragging'), setTheme: op('setTheme'), setSize: op('setSize'),
      setPosition: op('setPosition'), setIgnoreCursorEvents: op('setIgnoreCursorEvents'),
      primaryMonitor: op('primaryMonitor'), cursorPosition: op('cursorPosition'),
      onDragDrop(handler) {
        dragHandlers.push(handler);
        return Promise.resolve(() => {
          const i = dragHandlers.indexOf(handler);
          if (i >= 0) dragHandlers.splice(i, 1);
        });
      },
    },
    app: { version: () => Promise.resolve('0.14.3') },
    deepLink: {
      current: () => {
        const plan = config.deepLink ?? { result: null };
        return 'error' in plan ? Promise.reject(plan.error) : Promise.resolve(plan.result ?? null);
      },
      onOpen(handler) {
        linkHandlers.push(handler);
        return Promise.resolve(() => {
          const i = linkHandlers.indexOf(handler);
          if (i >= 0) linkHandlers.splice(i, 1);
        });
      },
    },
    dialog: {
      open(options) {
        test.dialogCalls.push(JSON.parse(JSON.stringify(options ?? null)));
        const plan = config.dialog ?? { result: null };
        return 'error' in plan ? Promise.reject(plan.error) : Promise.resolve(plan.result ?? null);
      },
    },
  };
  for (const name of ['appearance-adopted', 'marlicot-call-signal', 'composer-draft', 'marlicot-start-call', 'composer-attach']) {
    window.addEventListener(name, (e) => test.events.push({ type: name, detail: e.detail ?? null }));
  }
  test.violations = [];
  document.addEventListener('securitypolicyviolation', (e) => test.violations.push(e.violatedDirective));
  if (config.mobileHost) {
    let shared = config.mobileHost.shared ?? '';
    window.MarlicotAndroid = {
      takeShared() { test.sharedTaken = (test.sharedTaken || 0) + 1; const s = shared; shared = ''; return s; },
      openFile(path) { test.opened = (test.opened || []).concat([path]); return config.mobileHost.openFile ?? ''; },
    };
    test.share = (text) => {
      shared = text;
      window.dispatchEvent(new Event('quillfern-share'));
    };
  }
  if (config.fresh) {
    try {
      if (!sessionStorage.getItem('__qfStarted')) {
        localStorage.clear();
        sessionStorage.setItem('__qfStarted', '1');
      }
    } catch { /* storage may be unavailable; the page then sees none anyway */ }
  }
  if (config.storage) {
    for (const [k, v] of Object.entries(config.storage)) {
      try { window.localStorage.setItem(k, v); } catch { /* set by an earlier load */ }
    }
  }
  if (config.brokenStorage) {
    const fail = () => { throw new DOMException('storage disabled', 'SecurityError'); };
    Object.defineProperty(window, 'localStorage', { configurable: true, get: fail });
  }
}
