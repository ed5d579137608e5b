/*
 * The page's one door to the native shell.
 *
 * The native shell (Qt WebEngine) injects `window.__qf` before any page script
 * runs, in every window. This module is the only code that touches it. The
 * contract the native side implements:
 *
 *   __qf.invoke(name, args) -> Promise
 *     name  the command's snake_case name ("get_state").
 *     args  either the command's argument record (a plain JSON object with
 *           camelCase keys; {} when the command takes none), or, for commands
 *           that take a raw body, exactly {body: Uint8Array, headers: {name: text}}:
 *           a record whose `body` is a Uint8Array is always the raw form.
 *     Fulfils with the command's result as decoded JSON (null when it has none).
 *     Rejects with the native error text (a string), which the page shows to
 *     the user unchanged.
 *
 *   __qf.listen(event, handler) -> Promise<unlisten>
 *     Calls handler({event, payload}) for every native event of that name,
 *     whatever window it was sent to; payload is decoded JSON. The promise
 *     fulfils with a function that ends the subscription.
 *
 *   __qf.window: operations on the window that runs this page, each returning
 *   a Promise:
 *     minimize(), toggleMaximize(), close()   (a close of "main" hides it)
 *     startDragging()          begin moving the window with the pressed mouse
 *     setTheme("dark"|"light") native decorations only; it must never change
 *                              what the page sees as prefers-color-scheme
 *     setSize(width, height)   logical pixels
 *     setPosition(x, y)        physical pixels
 *     setIgnoreCursorEvents(bool)
 *     primaryMonitor() -> {name, scaleFactor, position:{x,y}, size:{width,height},
 *                          workArea:{position:{x,y}, size:{width,height}}} | null
 *     cursorPosition() -> {x, y}   physical pixels
 *     onDragDrop(handler) -> Promise<unlisten>; handler({type: "enter"|"over"|
 *                          "drop"|"leave", paths?: [text], position?: {x,y}})
 *   __qf.app.version() -> Promise<text>       the application's version
 *   __qf.deepLink.current() -> Promise<[text] | null>
 *   __qf.deepLink.onOpen(handler) -> Promise<unlisten>; handler([text])
 *   __qf.dialog.open({multiple, directory, filters:[{name, extensions}]})
 *                          -> Promise<text | [text] | null>
 *   __qf.frameless (optional bool) true when the shell shows the window
 *                          without system decorations, so the page draws its
 *                          own title bar.
 *
 * Every rejection that leaves this module is a plain string: the native text
 * unchanged, never "Error: ..." nor "[object Object]".
 */

const kNoShell = 'native shell unavailable';

function qf() {
  return typeof window !== 'undefined' && window.__qf ? window.__qf : null;
}

/** The text of a rejection or thrown value, as a user would read it. */
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  if (e && typeof e.error === 'string') return e.error;
  if (e === undefined || e === null) return 'unknown error';
  try {
    const json = JSON.stringify(e);
    return json === undefined ? String(e) : json;
  } catch {
    return String(e);
  }
}

// Runs fn inside a promise so a synchronous throw becomes a rejection, and
// turns every rejection into its text.
function call(fn) {
  return new Promise((resolve) => resolve(fn())).catch((e) => {
    throw errorText(e);
  });
}

export function invoke(name, args = {}) {
  return call(() => {
    const shell = qf();
    if (!shell) throw kNoShell;
    return shell.invoke(name, args);
  });
}

/** Raw-body form: the bytes as a Uint8Array and the request headers. */
export function invokeRaw(name, body, headers) {
  return invoke(name, { body, headers });
}

export function listen(event, handler) {
  return call(() => {
    const shell = qf();
    if (!shell) throw kNoShell;
    return shell.listen(event, handler);
  });
}

function windowOp(op, ...args) {
  return call(() => {
    const w = qf()?.window;
    if (!w || typeof w[op] !== 'function') throw kNoShell;
    return w[op](...args);
  });
}

export const currentWindow = {
  minimize: () => windowOp('minimize'),
  toggleMaximize: () => windowOp('toggleMaximize'),
  close: () => windowOp('close'),
  startDragging: () => windowOp('startDragging'),
  setTheme: (theme) => windowOp('setTheme', theme),
  setSize: (width, height) => windowOp('setSize', width, height),
  setPosition: (x, y) => windowOp('setPosition', x, y),
  setIgnoreCursorEvents: (ignore) => windowOp('setIgnoreCursorEvents', ignore),
  primaryMonitor: () => windowOp('primaryMonitor'),
  cursorPosition: () => windowOp('cursorPosition'),
  onDragDrop: (handler) => windowOp('onDragDrop', handler),
};

export function appVersion() {
  return call(() => {
    const app = qf()?.app;
    if (!app) throw kNoShell;
    return app.version();
  });
}

export const deepLink = {
  current: () => call(() => {
    const d = qf()?.deepLink;
    if (!d) throw kNoShell;
    return d.current();
  }),
  onOpen: (handler) => call(() => {
    const d = qf()?.deepLink;
    if (!d) throw kNoShell;
    return d.onOpen(handler);
  }),
};

export function openDialog(options) {
  return call(() => {
    const d = qf()?.dialog;
    if (!d) throw kNoShell;
    return d.open(options);
  });
}

/** True when the shell says it draws no system decorations around the window. */
export function shellIsFrameless() {
  return qf()?.frameless === true;
}

/**
 * Makes `el` a drag region: a left-button press directly on it moves the
 * window, a double press toggles maximised. Returns a cleanup function.
 */
export function attachDragRegion(el) {
  if (!el) return () => {};
  const down = (e) => {
    if (e.button !== 0 || e.target !== el) return;
    if (e.detail === 2) currentWindow.toggleMaximize().catch(() => {});
    else currentWindow.startDragging().catch(() => {});
  };
  el.addEventListener('mousedown', down);
  return () => el.removeEventListener('mousedown', down);
}
