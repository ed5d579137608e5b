// The object a mobile build of the shell may put on the window. The desktop
// program has none: every wrapper then answers as "absent" and the feature
// that needs it stays off.

function host() {
  return typeof window !== 'undefined' ? window.MarlicotAndroid ?? null : null;
}

export function hasHostOp(name) {
  return typeof host()?.[name] === 'function';
}

function callHost(name, ...args) {
  if (!hasHostOp(name)) return undefined;
  return host()[name](...args);
}

/** The waiting shared item as {text, files}, or null. */
export function takeShared() {
  let text;
  try {
    text = callHost('takeShared');
  } catch {
    return null;
  }
  if (typeof text !== 'string' || text === '') return null;
  let item;
  try {
    item = JSON.parse(text);
  } catch {
    return null;
  }
  if (!item || typeof item !== 'object') return null;
  const shared = {
    text: typeof item.text === 'string' ? item.text : '',
    files: Array.isArray(item.files) ? item.files.filter((f) => typeof f === 'string') : [],
  };
  return shared.text !== '' || shared.files.length > 0 ? shared : null;
}

/** The audio route text, or "" (also when the host throws). */
export function setCallAudio(active, speaker) {
  try {
    const route = callHost('setCallAudio', active, speaker);
    return typeof route === 'string' ? route : '';
  } catch {
    return '';
  }
}

/** "answer", "decline" or "". */
export function takeCallAction() {
  try {
    const action = callHost('takeCallAction');
    return action === 'answer' || action === 'decline' ? action : '';
  } catch {
    return '';
  }
}

export function toBack() {
  try {
    callHost('toBack');
  } catch {
    // The host could not move the app back; the call is declined anyway.
  }
}

/**
 * Opens a local file through the host: "" on success, "no-app", or an error
 * text; null when there is no host to ask.
 */
export function openFile(path) {
  if (!hasHostOp('openFile')) return null;
  try {
    const answer = host().openFile(path);
    return typeof answer === 'string' ? answer : '';
  } catch (e) {
    return String(e?.message ?? e);
  }
}

/** Background mode; a missing answer or a throw counts as on. */
export function getBackground() {
  try {
    return callHost('getBackground') !== false;
  } catch {
    return true;
  }
}

export function setBackground(on) {
  try {
    callHost('setBackground', on);
  } catch {
    // The card shows the local value; the host keeps its own.
  }
}
