// Guarded access to the web view's local storage, shared by the three windows.
// Storage may be disabled, full or hold damaged text: every read then yields
// the caller's default and every failed write is dropped.

export const KEYS = Object.freeze({
  lang: 'marlicot.lang',
  appearance: 'marlicot.appearance',
  tama: 'marlicot.tama',
  pet: 'marlicot.pet',
  petHome: 'marlicot.pet.home',
  petMet: 'marlicot.pet.met',
  listStyle: 'quillfern-list',
  chatOrder: 'quillfern-order',
  updateDismissed: 'quillfern.update.dismissed',
});

function store() {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

/** The stored text, or null when absent or unreadable. */
export function readText(key) {
  try {
    const value = store()?.getItem(key);
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

export function writeText(key, value) {
  try {
    store()?.setItem(key, String(value));
  } catch {
    // A full or disabled storage: the value lasts only for this window's life.
  }
}

export function removeKey(key) {
  try {
    store()?.removeItem(key);
  } catch {
    // Nothing to do: the key reads as absent anyway when storage is broken.
  }
}

/** Parsed JSON of the stored text, or `fallback` when absent, unreadable or not JSON. */
export function readJson(key, fallback) {
  const text = readText(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

export function writeJson(key, value) {
  writeText(key, JSON.stringify(value));
}

/** The chat-list style: "tiles", or "list" for anything else. */
export function readListStyle() {
  return readText(KEYS.listStyle) === 'tiles' ? 'tiles' : 'list';
}

/** The chat order: the stored list of group ids without its non-text entries. */
export function readChatOrder() {
  const list = readJson(KEYS.chatOrder, []);
  return Array.isArray(list) ? list.filter((id) => typeof id === 'string') : [];
}

/** Stores the whole chat order; a failed write leaves the order for this window only. */
export function writeChatOrder(ids) {
  writeJson(KEYS.chatOrder, ids);
}
