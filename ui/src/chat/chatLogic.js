// The rules of the chat screen as plain functions: feed grouping, which items
// are this device's own, reactions, where the reaction picker opens, and the
// composer's strip, paste, draft and send sequence. No rendering here, so
// every rule is testable under node.

/** Items of one device and author closer than this share one name row. */
export const kGroupGapMs = 300000;
/** The feed follows new items while its end is closer than this. */
export const kStickToBottomPx = 80;
export const kComposerMaxPx = 120;
export const kPickerHalf = 168;
export const kPickerWidth = 336;
export const kPickerMargin = 8;
export const kPickerRise = 64;

export const REACTION_EMOJIS = Object.freeze(['👍', '❤️', '😂', '😮', '😢', '🔥', '🙏', '👎']);
export const kQuickReaction = '👍';

const authorOf = (item) => (typeof item?.author === 'string' && item.author !== '' ? item.author : null);

/** Written by an AI agent or the assistant: the item carries an author. */
export function isAgentItem(item) {
  return authorOf(item) !== null;
}

/** This device's own item: sent from this device and not by an agent on it. */
export function isMine(item, me) {
  return item?.device_id === me && !isAgentItem(item);
}

/**
 * The feed's rows in the given order: each item with its day label, whether a
 * day separator goes above it, whether it starts a run (and so shows a name
 * row), and whether it is this device's own.
 */
export function feedRows(items, me, dayOf) {
  const rows = [];
  let prev = null;
  let prevDay = null;
  for (const item of Array.isArray(items) ? items : []) {
    const day = dayOf(item.created_at);
    const newDay = prev === null || day !== prevDay;
    const continues = !newDay
      && prev.device_id === item.device_id
      && authorOf(prev) === authorOf(item)
      && item.created_at - prev.created_at < kGroupGapMs;
    rows.push({ item, day, newDay, showName: !continues, mine: isMine(item, me) });
    prev = item;
    prevDay = day;
  }
  return rows;
}

/** A name row shows above a run's first item and above questions, never above this device's own. */
export function showsNameRow(row) {
  return !row.mine && (row.showName || row.item.ask === true);
}

/** This device's current reaction on an item, or null. */
export function myReaction(reactions) {
  const own = (Array.isArray(reactions) ? reactions : []).find((r) => r?.mine === true);
  return own ? own.emoji : null;
}

/** The emoji to send for a toggle: "" withdraws this device's current reaction. */
export function reactionToSend(emoji, reactions) {
  return emoji === myReaction(reactions) ? '' : emoji;
}

/** A device id too long to read, cut to its first characters. */
export function shortId(id) {
  const s = String(id ?? '');
  return s.length > 8 ? `${s.slice(0, 8)}…` : s;
}

/**
 * Who reacted, as the chip's title shows them: this device as `you`, a
 * member by its shown name, any other id (a device that left) by a short id.
 */
export function reactorNames(who, members, me, you) {
  const names = new Map((Array.isArray(members) ? members : []).map((m) => [m?.id, m?.name]));
  return (Array.isArray(who) ? who : []).map((id) => {
    if (id === me) return you;
    if (names.has(id)) return String(names.get(id) ?? '');
    return shortId(id);
  });
}

export function pickerPosition(x, y, width) {
  return {
    left: Math.max(kPickerMargin, Math.min(x - kPickerHalf, width - kPickerWidth - kPickerMargin)),
    top: Math.max(kPickerMargin, y - kPickerRise),
  };
}

/** The part of a host:port address before its first ":". */
export function hostOf(addr) {
  const s = String(addr ?? '');
  const colon = s.indexOf(':');
  return colon < 0 ? s : s.slice(0, colon);
}

// --- composer ---

/** The file name of a path: the part after the last "\" or "/", or the whole path. */
export function baseName(path) {
  const s = String(path);
  const name = s.slice(Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')) + 1);
  return name === '' ? s : name;
}

export function pathEntry(path) {
  return { key: path, name: baseName(path), path };
}

/** Strip entries of files chosen in the page's own picker; never merged with others. */
export function fileEntries(files, now = Date.now()) {
  return Array.from(files ?? [], (file, i) => ({
    key: `${now}-${i}-${file.name}`,
    name: file.name || 'file',
    file,
  }));
}

/** The strip with `paths` appended, skipping those already in it (not repeats within `paths`). */
export function addPaths(entries, paths) {
  const held = new Set(entries.filter((e) => e.path !== undefined).map((e) => e.path));
  return entries.concat(paths.filter((p) => typeof p === 'string' && !held.has(p)).map(pathEntry));
}

/** Pasted text over the remembered selection, and where the caret goes after it. */
export function spliceText(text, start, end, pasted) {
  return { text: text.slice(0, start) + pasted + text.slice(end), caret: start + pasted.length };
}

/** The text addressed to the assistant: "@name " in front, unless it is already mentioned. */
export function addressAssistant(text, name) {
  return text.includes(`@${name}`) ? text : `@${name} ${text}`;
}

/** A shared draft's text joined to what the box already holds. */
export function joinDraftText(current, draft) {
  return current === '' ? draft : `${current} ${draft}`;
}

/**
 * The strip after a failed send: what the user added meanwhile, then the
 * entries that were not sent (a path already back in the strip once).
 */
export function restoreEntries(current, unsent) {
  const held = new Set(current.map((e) => e.key));
  return current.concat(unsent.filter((e) => !held.has(e.key)));
}

/** The text box after a failed send: the unsent text, after what was typed meanwhile. */
export function restoreText(current, unsent) {
  if (unsent === '') return current;
  return current.trim() === '' ? unsent : `${current}\n${unsent}`;
}

/**
 * Sends a composer's content: every entry in order as its own item, the text
 * as the caption of the last one (or alone without entries). The first
 * failure stops. Resolves to {ok: true} or {ok: false, error, unsent, textSent}.
 * `api`: {paths(path, caption), file(file, caption), text(text)}, each a promise.
 */
export async function sendSequence(entries, text, api) {
  if (entries.length === 0) {
    try {
      await api.text(text);
      return { ok: true };
    } catch (error) {
      return { ok: false, error, unsent: [], textSent: false };
    }
  }
  for (let i = 0; i < entries.length; i++) {
    const entry = entries[i];
    const caption = i === entries.length - 1 ? text : '';
    try {
      if (entry.path !== undefined) await api.paths(entry.path, caption);
      else await api.file(entry.file, caption);
    } catch (error) {
      // The text rides with the last entry, so it was not sent either.
      return { ok: false, error, unsent: entries.slice(i), textSent: false };
    }
  }
  return { ok: true };
}

/** Characters a file name cut in the middle keeps before its extension. */
export const kNameEndChars = 6;
/** The longest ending, its dot included, that reads as an extension. */
const kMaxExtensionChars = 10;

// The direction controls (marks, embeddings, overrides, isolates) and the
// other control characters. One in a name turns what follows it around:
// "invoice\u202Efdp.html" reads as "invoicelmth.pdf".
const kControls = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

/** A name another device chose, without the characters that would turn the text around it. */
export function withoutControls(name) {
  return String(name ?? '').replace(kControls, '');
}

/** How many characters at the end of `chars` read as an extension, its dot included; 0 for none. */
function extensionLength(chars) {
  const dot = chars.lastIndexOf('.');
  return dot > 0 && chars.length - dot <= kMaxExtensionChars ? chars.length - dot : 0;
}

/**
 * The name a file item shows: the one its sender gave, without controls,
 * ending in the extension of the file saved on this device (`savedPath`)
 * when there is one, since that file is what opens.
 */
export function shownFileName(name, savedPath) {
  const chars = Array.from(withoutControls(name));
  if (typeof savedPath !== 'string' || savedPath === '') return chars.join('');
  const saved = Array.from(baseName(savedPath));
  const savedExtension = saved.slice(saved.length - extensionLength(saved)).join('');
  const own = extensionLength(chars);
  if (chars.slice(chars.length - own).join('') === savedExtension) return chars.join('');
  return chars.slice(0, chars.length - own).join('') + savedExtension;
}

/**
 * A file name split for cutting in the middle: `tail`, which always shows,
 * is the extension with the few characters before it (the last few of a
 * name without one), so that two long names that differ at their end, or
 * in their type, never read the same; `head` is what may be cut.
 */
export function splitFileName(name) {
  const chars = Array.from(String(name ?? ''));
  const at = Math.max(0, chars.length - extensionLength(chars) - kNameEndChars);
  return { head: chars.slice(0, at).join(''), tail: chars.slice(at).join('') };
}
