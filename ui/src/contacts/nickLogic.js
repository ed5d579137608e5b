// Plain rules of the nick screens: which addresses are nick links, who the
// people of the contacts list are, which group devices a nick can be sent to,
// and the small input checks the buttons follow. No React, no bridge.

/** The public base of personal links: scheme and host, no trailing "/". */
export const LINK_BASE = 'https://quillfern.app';

/** The start of a device-link text, the only QR text the scan card joins with. */
export const kDeviceLinkPrefix = 'quillfern:link/';

export const kNickMinChars = 3;
export const kNickMaxChars = 24;
export const kLinkCodeDigits = 6;

// A nick: a letter and 2 to 23 letters, digits, "_" or "-"; then at most one
// "/" and an optional "?…" or "#…" part that runs to the end.
const kNick = '([a-z][a-z0-9_-]{2,23})';
const kTail = '\\/?(?:[?#].*)?$';
const kNickLinkForms = [
  new RegExp(`^quillfern:\\/\\/(?:add\\/|@)?${kNick}${kTail}`, 'i'),
  new RegExp(`^https?:\\/\\/[^/]+\\/@${kNick}${kTail}`, 'i'),
];

/** The nick (lower case) of a nick link, or null for any other text. */
export function parseNickLink(address) {
  if (typeof address !== 'string') return null;
  const text = address.trim();
  for (const form of kNickLinkForms) {
    const m = form.exec(text);
    if (m) return m[1].toLowerCase();
  }
  return null;
}

/** The first nick link of a list of addresses (null or a non-list: none). */
export function firstNickLink(addresses) {
  if (!Array.isArray(addresses)) return null;
  for (const a of addresses) {
    const nick = parseNickLink(a);
    if (nick) return nick;
  }
  return null;
}

export function personalLink(nick) {
  return `${LINK_BASE}/@${nick}`;
}

const list = (v) => (Array.isArray(v) ? v : []);

/**
 * The people of the contacts list: one entry per member device of the groups
 * that are not nick chats, online when it is online in any of them, with the
 * names of its ordinary groups and the group to call it through (its personal
 * chat when there is one). Online devices first, then by name.
 */
export function peopleFromGroups(state) {
  const byId = new Map();
  for (const group of list(state?.groups)) {
    if (!group || group.contact) continue;
    for (const member of list(group.members)) {
      if (!member || typeof member.id !== 'string') continue;
      let entry = byId.get(member.id);
      if (!entry) {
        entry = { member, groups: [], callGroup: group.id };
        byId.set(member.id, entry);
      }
      if (member.online === true) entry.member = { ...entry.member, online: true };
      if (group.direct === true) entry.callGroup = group.id;
      else entry.groups.push(group.name);
    }
  }
  const online = (e) => (e.member.online === true ? 0 : 1);
  return [...byId.values()].sort((a, b) =>
    online(a) - online(b) || String(a.member.name ?? '').localeCompare(String(b.member.name ?? '')));
}

/**
 * Devices of the ordinary groups that do not carry the nick yet, each
 * {id, name}: a device met again keeps its first position and takes the
 * later name.
 */
export function shareCandidates(state) {
  const own = new Set(list(state?.account?.devices).map((d) => d?.id));
  const byId = new Map();
  for (const group of list(state?.groups)) {
    if (!group || group.direct === true || group.contact) continue;
    for (const member of list(group.members)) {
      if (!member || own.has(member.id)) continue;
      byId.set(member.id, { id: member.id, name: member.name });
    }
  }
  return [...byId.values()];
}

/** "Create nick", "Restore" and "Find" need three characters once trimmed. */
export function nickLongEnough(text) {
  return String(text ?? '').trim().length >= kNickMinChars;
}

/** "Join" needs exactly six digits; anything else typed is not counted. */
export function hasLinkCode(text) {
  return String(text ?? '').replace(/\D/g, '').length === kLinkCodeDigits;
}

/** The nick field of the add card: lower case, one leading "@" dropped. */
export function typedNick(text) {
  return String(text ?? '').toLowerCase().replace(/^@/, '');
}

/** The recovery phrase as its words, and a selection of it as one line. */
export function phraseWords(phrase) {
  return String(phrase ?? '').split(' ').filter((w) => w !== '');
}

export function selectionAsPhrase(text) {
  return String(text ?? '').trim().split(/\s+/).filter((w) => w !== '').join(' ');
}

/**
 * The scan card's join guard, kept outside the rendering state so the scan
 * timer sees a started join at once. A QR text that failed is not tried again
 * while it stays in front of the camera: only after a different text was
 * decoded (each try costs a relay round trip, and the relay limits them).
 */
export class LinkJoinGate {
  constructor() {
    this.inFlight = false;
    this.lastFailed = null;
  }

  /** A text the camera decoded: true when a join with it should start now. */
  scanned(text) {
    if (text !== this.lastFailed) this.lastFailed = null;
    if (this.inFlight || !text.startsWith(kDeviceLinkPrefix)) return false;
    return this.lastFailed === null;
  }

  /** Marks a join as started; false when one is already running. */
  begin() {
    if (this.inFlight) return false;
    this.inFlight = true;
    return true;
  }

  /** A join failed; a scanned text is remembered so it is not retried. */
  failed(text, fromCamera) {
    this.inFlight = false;
    if (fromCamera) this.lastFailed = text;
  }
}
