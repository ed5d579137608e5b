// The chat list's rules (kinds, ordering, moves, search, menu placement) and
// the connection check's verdict, as plain functions.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  chatKind, chatName, orderChats, moveChat, placeOf, listOf, searchQuery, matchesQuery, personalOnline,
} from '../../src/groups/chatList.js';
import { menuPosition } from '../../src/widgets/popups.js';
import { verdictGood, netcheckShown, probeConclusive, categoryKey } from '../../src/groups/netcheck.js';

const group = (id, extra = {}) => ({ id, name: id.toUpperCase(), chat: { unread: 0 }, ...extra });
const device = (id, lastAt, extra = {}) => group(id, { direct: true, chat: { last_at: lastAt }, ...extra });
const nick = (id, theirNick, lastAt, extra = {}) => group(id, { contact: { their_nick: theirNick, my_devices: [] }, chat: { last_at: lastAt }, ...extra });
const ids = (list) => list.map((g) => g.id);

describe('chat kinds and names', () => {
  const cases = [
    { g: group('a'), kind: 'group', name: 'A', why: 'neither direct nor contact' },
    { g: group('a', { direct: true }), kind: 'device', name: 'A', why: 'a device chat without members keeps the group name' },
    { g: group('a', { direct: true, members: [{ id: 'd', name: 'Phone' }] }), kind: 'device', name: 'Phone', why: 'a device chat is named by its device' },
    { g: group('a', { direct: true, contact: { their_nick: 'x' }, members: [{ id: 'd', name: 'Phone' }] }), kind: 'nick', name: 'A', why: 'a contact wins over direct' },
    { g: group('a', { contact: { their_nick: 'x' } }), kind: 'nick', name: 'A', why: 'a contact alone makes a nick chat' },
  ];
  for (const c of cases) {
    test(c.why, () => {
      assert.equal(chatKind(c.g), c.kind);
      assert.equal(chatName(c.g), c.name);
    });
  }

  test('the online mark of a nick chat ignores this user\'s own devices', () => {
    const g = nick('n', 'ann', 0, { members: [{ id: 'mine', online: true }, { id: 'hers', online: false }] });
    g.contact.my_devices = ['mine'];
    assert.equal(personalOnline(g), false);
    g.members[1].online = true;
    assert.equal(personalOnline(g), true);
    assert.equal(personalOnline(device('d', 0, { members: [{ id: 'x', online: true }, { id: 'y', online: false }] })), true);
  });
});

describe('ordering', () => {
  const groups = [group('g1'), device('d1', 100), group('g2'), nick('n1', 'ann', 300), device('d2', 100), device('d3', null), group('g3')];

  const cases = [
    { order: [], groups: ['g1', 'g2', 'g3'], personal: ['n1', 'd1', 'd2', 'd3'], why: 'native order; personal by time, ties stable, no time last' },
    { order: ['g3', 'gone', 'd2'], groups: ['g3', 'g1', 'g2'], personal: ['d2', 'n1', 'd1', 'd3'], why: 'stored ids first; dead ids harmless' },
    { order: ['d3', 'g2', 'n1', 'g1'], groups: ['g2', 'g1', 'g3'], personal: ['d3', 'n1', 'd1', 'd2'], why: 'one stored list holds both kinds' },
    { order: ['g2', 'g2', 'g1'], groups: ['g2', 'g1', 'g3'], personal: ['n1', 'd1', 'd2', 'd3'], why: 'a repeated id counts at its first place' },
  ];
  for (const c of cases) {
    test(c.why, () => {
      const lists = orderChats(groups, c.order);
      assert.deepEqual(ids(lists.groupChats), c.groups);
      assert.deepEqual(ids(lists.personalChats), c.personal);
    });
  }

  test('no groups, or a snapshot without a list, gives two empty lists', () => {
    for (const g of [undefined, null, [], [null, 5]]) {
      assert.deepEqual(orderChats(g, []), { groupChats: [], personalChats: [] });
    }
  });
});

describe('moves', () => {
  const cases = [
    { ids: ['a', 'b', 'c'], id: 'b', dir: 'up', prev: [], want: ['b', 'a', 'c'], why: 'up on the second makes it first' },
    { ids: ['a', 'b', 'c'], id: 'a', dir: 'up', prev: [], want: ['a', 'b', 'c'], why: 'up on the first stays' },
    { ids: ['a', 'b', 'c'], id: 'c', dir: 'top', prev: [], want: ['c', 'a', 'b'], why: 'to the top' },
    { ids: ['a', 'b', 'c'], id: 'a', dir: 'down', prev: [], want: ['b', 'a', 'c'], why: 'down' },
    { ids: ['a', 'b', 'c'], id: 'c', dir: 'down', prev: [], want: ['a', 'b', 'c'], why: 'down on the last stays' },
    {
      ids: ['a', 'b'], id: 'b', dir: 'up', prev: ['x-other', 'dead', 'a', 'y-other'],
      want: ['b', 'a', 'x-other', 'dead', 'y-other'], why: 'other-list and dead ids survive, in their previous order',
    },
    { ids: ['a', 'b'], id: 'zz', dir: 'up', prev: ['a'], want: null, why: 'an id not in the list changes nothing' },
  ];
  for (const c of cases) {
    test(c.why, () => assert.deepEqual(moveChat(c.ids, c.id, c.dir, c.prev), c.want));
  }

  test('a stored order with dead and other-list ids still orders and moves within one list', () => {
    const groups = [group('g1'), group('g2'), device('d1', 5), device('d2', 9)];
    const stored = ['d1', 'dead', 'g2'];
    let lists = orderChats(groups, stored);
    assert.deepEqual(ids(lists.groupChats), ['g2', 'g1']);
    const next = moveChat(ids(listOf(lists, 'g1')), 'g1', 'up', stored);
    assert.deepEqual(next, ['g1', 'g2', 'd1', 'dead']);
    lists = orderChats(groups, next);
    assert.deepEqual(ids(lists.groupChats), ['g1', 'g2']);
    assert.deepEqual(ids(lists.personalChats), ['d1', 'd2'], 'the personal list keeps its stored place');
  });

  test('first and last are judged on the full list of the chat\'s kind', () => {
    const lists = orderChats([group('g1'), group('g2'), device('d1', 1)], []);
    assert.deepEqual(placeOf(lists, 'g1'), { first: true, last: false });
    assert.deepEqual(placeOf(lists, 'g2'), { first: false, last: true });
    assert.deepEqual(placeOf(lists, 'd1'), { first: true, last: true });
    assert.equal(placeOf(lists, 'gone'), null);
  });
});

describe('search', () => {
  const cases = [
    { text: '  @ANN ', query: 'ann', why: 'trimmed, lower-cased, one "@" removed' },
    { text: '@@x', query: '@x', why: 'only one "@" is removed' },
    { text: '   ', query: '', why: 'blanks make an empty query' },
  ];
  for (const c of cases) test(c.why, () => assert.equal(searchQuery(c.text), c.query));

  const g = group('team', {
    name: 'Design Team',
    chat: { last_text: 'See the Mockups' },
    members: [{ id: 'm', name: 'Laptop', device_name: 'ThinkPad X1' }],
  });
  const hits = [
    { q: 'design', hit: true, why: 'the group name' },
    { q: 'mockups', hit: true, why: 'the last text' },
    { q: 'laptop', hit: true, why: 'a member name' },
    { q: 'thinkpad', hit: true, why: 'only a member\'s device name' },
    { q: 'phone', hit: false, why: 'nothing matches' },
    { q: '', hit: true, why: 'an empty query keeps every chat' },
  ];
  for (const c of hits) test(`match: ${c.why}`, () => assert.equal(matchesQuery(g, c.q), c.hit));

  test('"@" and a nick in capitals finds the nick chat', () => {
    assert.equal(matchesQuery(nick('n', 'lena', 0, { name: 'Someone' }), searchQuery('@LENA')), true);
  });
});

describe('menu placement', () => {
  const W = 460;
  const H = 740;
  const cases = [
    { x: 100, y: 100, want: { left: 100, top: 106 }, why: 'in the open: at the request, 6 px lower' },
    { x: 450, y: 100, want: { left: W - 236, top: 106 }, why: 'near the right edge' },
    { x: 100, y: 730, want: { left: 100, top: H - 230 }, why: 'near the bottom edge' },
    { x: -20, y: -40, want: { left: 8, top: 8 }, why: 'never closer than 8 px to the left and top' },
    { x: 100, y: 100, w: 200, h: 200, want: { left: 8, top: 8 }, why: 'a window smaller than the menu keeps the 8 px margin' },
  ];
  for (const c of cases) {
    test(c.why, () => assert.deepEqual(menuPosition(c.x, c.y, c.w ?? W, c.h ?? H), c.want));
  }
});

describe('connection verdict', () => {
  const status = (ok, networks = [{ name: 'Home', category: 'Private', allowed: ok }]) => ({ supported: true, ok, networks, rules: [], error: null });
  const probe = (reachable, blocked) => ({ reachable_from: reachable, blocked_from: blocked });
  const cases = [
    { s: status(false), p: null, good: false, full: true, problems: false, why: 'probe not answered: the problems-only card waits' },
    { s: status(true), p: probe([], ['Phone']), good: false, full: true, problems: true, why: 'one blocked device is bad even when the status is ok' },
    { s: status(false), p: probe(['Phone'], []), good: true, full: true, problems: false, why: 'a device connected back is good even when the status is not ok' },
    { s: status(false), p: probe(['A'], ['B']), good: false, full: true, problems: true, why: 'reached by one, blocked by another' },
    { s: status(false), p: probe([], []), good: false, full: true, problems: true, why: 'nobody answered: the firewall decides, backed by a network' },
    { s: status(false, []), p: probe([], []), good: false, full: true, problems: false, why: 'nobody answered and no networks: no problems card' },
    { s: status(true, []), p: probe([], []), good: true, full: true, problems: false, why: 'nobody answered, firewall ok' },
    { s: { ...status(false), supported: false }, p: probe([], ['B']), good: false, full: false, problems: false, why: 'unsupported: never drawn' },
    { s: null, p: probe([], ['B']), good: false, full: false, problems: false, why: 'no status: never drawn' },
  ];
  for (const c of cases) {
    test(c.why, () => {
      assert.equal(verdictGood(c.s, c.p), c.good, 'verdict');
      assert.equal(netcheckShown(c.s, c.p, false), c.full, 'full card');
      assert.equal(netcheckShown(c.s, c.p, true), c.problems, 'problems-only card');
    });
  }

  test('conclusive only with an answer that names someone', () => {
    assert.equal(probeConclusive(null), false);
    assert.equal(probeConclusive(probe([], [])), false);
    assert.equal(probeConclusive({ reachable_from: ['A'] }), true);
  });

  test('categories', () => {
    assert.deepEqual(['Private', 'Public', 'Domain', 'Other', undefined].map(categoryKey),
      ['catPrivate', 'catPublic', 'catDomain', 'catDomain', 'catDomain']);
  });
});
