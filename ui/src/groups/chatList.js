// The chat list of the groups tab as plain data: the kind of each chat, the
// two ordered lists (group chats and personal chats) with the stored order laid
// over them, moves within a list, the search filter and where a chat's menu
// opens. No rendering and no storage here, so every rule is testable under node.

/** "nick" (a contact found by nick), "device" (a chat with one device) or "group". */
export function chatKind(group) {
  if (group?.contact != null) return 'nick';
  if (group?.direct === true) return 'device';
  return 'group';
}

export function isPersonal(group) {
  return chatKind(group) !== 'group';
}

function members(group) {
  return Array.isArray(group?.members) ? group.members : [];
}

/** The nick of a nick chat's contact, or "". */
export function theirNick(group) {
  const nick = group?.contact?.their_nick;
  return typeof nick === 'string' ? nick : '';
}

/** The name a chat is shown by: a device chat by its one device, every other chat by the group name. */
export function chatName(group) {
  if (chatKind(group) === 'device') {
    const first = members(group)[0];
    if (first && typeof first.name === 'string' && first.name !== '') return first.name;
  }
  return String(group?.name ?? '');
}

/** The chats whose id is in `order` first, by their place there; the others after, as given. */
export function applyOrder(list, order) {
  const place = new Map();
  (Array.isArray(order) ? order : []).forEach((id, i) => {
    if (!place.has(id)) place.set(id, i);
  });
  const known = list.filter((g) => place.has(g.id)).sort((a, b) => place.get(a.id) - place.get(b.id));
  return [...known, ...list.filter((g) => !place.has(g.id))];
}

/**
 * The two lists as the tab shows them before any search: group chats in the
 * native order, personal chats newest first (a missing time counts as 0, ties
 * keep the native order), both then laid over the stored order.
 */
export function orderChats(groups, order) {
  const all = Array.isArray(groups) ? groups.filter((g) => g && typeof g === 'object') : [];
  const groupChats = all.filter((g) => !isPersonal(g));
  const lastAt = (g) => Number(g.chat?.last_at) || 0;
  // Array.prototype.sort is stable, so equal times keep the native order.
  const personalChats = all.filter(isPersonal).sort((a, b) => lastAt(b) - lastAt(a));
  return { groupChats: applyOrder(groupChats, order), personalChats: applyOrder(personalChats, order) };
}

/** The full ordered list (before search) that holds the chat, or null. */
export function listOf(lists, id) {
  if (lists.groupChats.some((g) => g.id === id)) return lists.groupChats;
  if (lists.personalChats.some((g) => g.id === id)) return lists.personalChats;
  return null;
}

/** Whether the chat is the first and the last of its full list; null when it is in neither list. */
export function placeOf(lists, id) {
  const list = listOf(lists, id);
  if (!list) return null;
  const i = list.findIndex((g) => g.id === id);
  return { first: i === 0, last: i === list.length - 1 };
}

/**
 * The new stored order after moving `id` ("top", "up" or "down") within `ids`,
 * the full ordered list of its kind: that list rebuilt, then the ids of the
 * previous order it does not hold, in their previous order, so the other
 * list's chats and chats that are gone keep their entries. Null when `id` is
 * not in `ids`.
 */
export function moveChat(ids, id, direction, previous) {
  const from = ids.indexOf(id);
  if (from < 0) return null;
  const list = ids.filter((x, i) => i !== from);
  let to;
  if (direction === 'top') to = 0;
  else if (direction === 'up') to = Math.max(0, from - 1);
  else to = Math.min(list.length, from + 1);
  list.splice(to, 0, id);
  const held = new Set(list);
  const rest = (Array.isArray(previous) ? previous : []).filter((x) => !held.has(x));
  return [...list, ...rest];
}

/** The search query: trimmed, lower-cased, one leading "@" removed. */
export function searchQuery(text) {
  const q = String(text ?? '').trim().toLowerCase();
  return q.startsWith('@') ? q.slice(1) : q;
}

const lower = (v) => (typeof v === 'string' ? v.toLowerCase() : '');

/** Whether a chat matches the query: name, nick, last text, member names and device names. */
export function matchesQuery(group, query) {
  if (query === '') return true;
  const texts = [group.name, theirNick(group), group.chat?.last_text];
  for (const m of members(group)) texts.push(m?.name, m?.device_name);
  return texts.some((t) => lower(t).includes(query));
}

/** Members online and in all, for the "{n}/{total} online" line. */
export function onlineCount(group) {
  const list = members(group);
  return { n: list.filter((m) => m?.online === true).length, total: list.length };
}

/**
 * The online mark of a personal chat's avatar: a nick chat is online when one
 * of the contact's devices (not this user's own) is; a device chat follows its device.
 */
export function personalOnline(group) {
  if (chatKind(group) === 'nick') return theirDevices(group).some((m) => m?.online === true);
  return members(group)[0]?.online === true;
}

/**
 * The other side's devices in a nick chat: the members that are not among
 * this user's own devices of the contact (all members without such a list).
 */
export function theirDevices(group) {
  const list = members(group);
  const own = group?.contact?.my_devices;
  if (!Array.isArray(own)) return list;
  const mine = new Set(own);
  return list.filter((m) => !mine.has(m?.id));
}
