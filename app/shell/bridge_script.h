// The page side of the native bridge, injected into every page before its own
// scripts run. It defines window.__qf:
//   invoke(name, args)              -> Promise of the command's result; args is
//                                      the argument record, or {body, headers}
//                                      with body a Uint8Array/ArrayBuffer for
//                                      the raw-body form. A rejection carries
//                                      the native error value unchanged.
//   listen(event, handler)          -> Promise of an unlisten function; the
//                                      handler gets {event, payload}.
//   window.*, app.version, deepLink.current/onOpen, dialog.open, frameless:
//                                      the built-in shell operations, each
//                                      checked natively against the
//                                      permission table (see ui/src/bridge/
//                                      shell.js for their shapes).
// Calls made before the channel is up are queued, never dropped.
#pragma once

namespace qf::app::shell {

inline constexpr const char* kBridgeScript = R"JS(
(function () {
  'use strict';
  if (window.__qf) return;
  const pending = new Map();
  const listeners = new Map();
  const queue = [];
  let nextId = 1;
  let bridge = null;

  function send(fn) { if (bridge) fn(bridge); else queue.push(fn); }
  function call(method, ...args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      send((b) => b[method](id, ...args));
    });
  }
  function decode(text) {
    try { return JSON.parse(text); } catch (e) { return text; }
  }
  function toBase64(body) {
    const bytes = body instanceof Uint8Array ? body : new Uint8Array(body);
    let out = '';
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) {
      out += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(out);
  }

  new QWebChannel(qt.webChannelTransport, (channel) => {
    bridge = channel.objects.qf;
    bridge.reply.connect((id, ok, json) => {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      const value = decode(json);
      if (ok) p.resolve(value); else p.reject(value);
    });
    bridge.event.connect((name, json) => {
      const set = listeners.get(name);
      if (!set) return;
      const payload = decode(json);
      for (const handler of Array.from(set)) {
        try { handler(payload); } catch (e) { console.error(e); }
      }
    });
    for (const fn of queue.splice(0)) fn(bridge);
  });

  function listen(event, handler) {
    return call('builtin', 'event.listen', [String(event)]).then(() => {
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      set.add(handler);
      return () => { set.delete(handler); };
    });
  }
  const op = (name) => (...args) => call('builtin', name, args);

  window.__qf = Object.freeze({
    invoke(name, args) {
      if (args && (args.body instanceof Uint8Array || args.body instanceof ArrayBuffer)) {
        const flat = [];
        for (const [k, v] of Object.entries(args.headers || {})) flat.push(String(k), String(v));
        return call('invokeRaw', String(name), toBase64(args.body), flat);
      }
      return call('invoke', String(name), JSON.stringify(args === undefined ? {} : args));
    },
    // handler({event, payload}) for every event of that name.
    listen(event, handler) {
      return listen(event, (payload) => handler({ event, payload }));
    },
    window: Object.freeze({
      minimize: op('window.minimize'),
      toggleMaximize: op('window.toggleMaximize'),
      close: op('window.close'),
      startDragging: op('window.startDragging'),
      setTheme: op('window.setTheme'),
      setSize: op('window.setSize'),
      setPosition: op('window.setPosition'),
      setIgnoreCursorEvents: op('window.setIgnoreCursorEvents'),
      primaryMonitor: op('window.primaryMonitor'),
      cursorPosition: op('window.cursorPosition'),
      onDragDrop: (handler) => listen('qf://drag-drop', handler),
    }),
    app: Object.freeze({ version: op('app.version') }),
    deepLink: Object.freeze({
      current: op('deepLink.current'),
      onOpen: (handler) => listen('deep-link://new-url', handler),
    }),
    dialog: Object.freeze({ open: op('dialog.open') }),
    frameless: window.__qfFrameless === true,
    // Any other built-in operation by name, checked like the rest.
    builtin(name, ...args) { return call('builtin', String(name), args); },
  });
})();
)JS";

}  // namespace qf::app::shell
