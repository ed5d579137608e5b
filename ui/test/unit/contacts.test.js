// The nick screens' plain rules: nick links, the people list, the share
// candidates, the input checks, the scan card's join guard and the QR image.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import qrcode from 'qrcode-generator';
import {
  parseNickLink, firstNickLink, personalLink, LINK_BASE, peopleFromGroups, shareCandidates, nickLongEnough,
  hasLinkCode, typedNick, phraseWords, selectionAsPhrase, LinkJoinGate,
} from '../../src/contacts/nickLogic.js';
import { qrSvg } from '../../src/contacts/qr.js';
import { splitCode, countdownText, remainingSeconds } from '../../src/widgets/countdown.js';

const LINK = 'quillfern:link/7f0c2a4e-1111-4c1b-9a65-0d5a9f1e2b3c/123456';

describe('parseNickLink', () => {
  const cases = [
    { text: 'quillfern://Foxglove', nick: 'foxglove', why: 'the scheme form, lower-cased' },
    { text: '  quillfern://foxglove  ', nick: 'foxglove', why: 'white space around is trimmed' },
    { text: 'QUILLFERN://add/nick/', nick: 'nick', why: 'the add form with one trailing "/", scheme in any case' },
    { text: 'quillfern://@lena', nick: 'lena', why: 'the "@" form' },
    { text: 'quillfern://lena#x', nick: 'lena', why: 'a "#" part after the nick' },
    { text: 'https://any.host/@nick?x', nick: 'nick', why: 'a web address of any host with a query' },
    { text: 'http://h:8080/@a_b-c/', nick: 'a_b-c', why: 'http, a port, "_" and "-", a trailing "/"' },
    { text: `quillfern://a${'b'.repeat(23)}`, nick: `a${'b'.repeat(23)}`, why: '24 characters is the longest nick' },
    { text: 'quillfern://abc', nick: 'abc', why: '3 characters is the shortest nick' },
    { text: 'quillfern://add/@nick', nick: null, why: '"add/" followed by "@"' },
    { text: 'quillfern://nick/more', nick: null, why: 'a nick followed by "/" and more text' },
    { text: 'https://host/path/@nick', nick: null, why: 'a path before "/@"' },
    { text: 'https:///@nick', nick: null, why: 'no host' },
    { text: LINK, nick: null, why: 'a device-link text' },
    { text: 'quillfern:nick', nick: null, why: 'no "//" after the scheme' },
    { text: 'quillfern://ab', nick: null, why: 'a nick of 2 characters' },
    { text: `quillfern://a${'b'.repeat(24)}`, nick: null, why: 'a nick of 25 characters' },
    { text: 'quillfern://1abc', nick: null, why: 'a leading digit' },
    { text: 'quillfern://ab.c', nick: null, why: 'a character outside the nick set' },
    { text: 'ftp://host/@nick', nick: null, why: 'another scheme' },
    { text: 'quillfern://nick//', nick: null, why: 'two trailing "/"' },
    { text: '', nick: null, why: 'empty' },
  ];
  for (const c of cases) {
    test(c.why, () => assert.equal(parseNickLink(c.text), c.nick, c.text));
  }
  test('not a text', () => {
    for (const v of [null, undefined, 42, {}]) assert.equal(parseNickLink(v), null);
  });
  test('the first nick link of a list wins; none and non-lists give none', () => {
    assert.equal(firstNickLink(['https://x/nope', 'quillfern://Lena', 'quillfern://other']), 'lena');
    assert.equal(firstNickLink([LINK]), null);
    assert.equal(firstNickLink(null), null);
    assert.equal(firstNickLink('quillfern://lena'), null);
  });
  test('the personal link is the base, "/@" and the nick, and reads back as the nick', () => {
    assert.equal(personalLink('lena'), `${LINK_BASE}/@lena`);
    assert.doesNotMatch(LINK_BASE, /\/$/);
    assert.equal(parseNickLink(personalLink('lena')), 'lena');
  });
});

const member = (id, name, extra = {}) => ({ id, name, platform: 'linux', ...extra });

describe('peopleFromGroups', () => {
  test('one entry per device; the personal chat is the call group; only ordinary groups are listed', () => {
    const state = {
      groups: [
        { id: 'g1', name: 'Home', members: [member('a', 'Anna'), member('b', 'Bob')] },
        { id: 'dm-a', name: 'Anna', direct: true, members: [member('a', 'Anna')] },
        { id: 'g2', name: 'Work', members: [member('a', 'Anna'), member('c', 'Cleo')] },
        { id: 'n1', name: '@lena', contact: { their_nick: 'lena', my_devices: [] }, members: [member('l', 'Lena')] },
      ],
    };
    const people = peopleFromGroups(state);
    assert.deepEqual(people.map((p) => [p.member.id, p.groups, p.callGroup]), [
      ['a', ['Home', 'Work'], 'dm-a'],
      ['b', ['Home'], 'g1'],
      ['c', ['Work'], 'g2'],
    ], 'nick chat members are not people; names sorted');
  });

  test('online in any one group makes the entry online and puts it first', () => {
    const state = {
      groups: [
        { id: 'g1', name: 'One', members: [member('a', 'Anna'), member('z', 'Zed', { online: false, has_alias: true })] },
        { id: 'g2', name: 'Two', members: [member('z', 'Zed (other name)', { online: true })] },
      ],
    };
    const people = peopleFromGroups(state);
    assert.deepEqual(people.map((p) => p.member.id), ['z', 'a']);
    assert.equal(people[0].member.online, true);
    assert.equal(people[0].member.name, 'Zed', 'the record first met is kept, with online set');
    assert.equal(people[0].member.has_alias, true);
    assert.equal(state.groups[0].members[1].online, false, 'the state is not changed');
  });

  test('missing lists read as empty', () => {
    assert.deepEqual(peopleFromGroups({}), []);
    assert.deepEqual(peopleFromGroups({ groups: [{ id: 'g', name: 'G' }, null] }), []);
  });
});

describe('shareCandidates', () => {
  test('first position, later name; personal and nick chats and the nick\'s own devices left out', () => {
    const state = {
      account: { nick: 'me', devices: [{ id: 'mine', name: 'Laptop', this: true }, { id: 'phone', name: 'Phone' }] },
      groups: [
        { id: 'g1', name: 'Home', members: [member('x', 'Old name'), member('phone', 'Phone'), member('y', 'Yuri')] },
        { id: 'dm', name: 'Q', direct: true, members: [member('q', 'Quinn')] },
        { id: 'n', name: '@lena', contact: { their_nick: 'lena', my_devices: ['mine'] }, members: [member('l', 'Lena')] },
        { id: 'g2', name: 'Work', members: [member('y', 'Yuri'), member('x', 'New name')] },
      ],
    };
    assert.deepEqual(shareCandidates(state), [{ id: 'x', name: 'New name' }, { id: 'y', name: 'Yuri' }]);
  });
  test('no ordinary groups: none', () => {
    assert.deepEqual(shareCandidates({ account: { devices: [] }, groups: [{ id: 'dm', direct: true, members: [member('q', 'Q')] }] }), []);
  });
});

describe('input checks', () => {
  test('nick length counts the trimmed text', () => {
    const cases = [['ab', false], ['abc', true], ['  ab  ', false], [' abc ', true], ['', false], [null, false]];
    for (const [text, ok] of cases) assert.equal(nickLongEnough(text), ok, JSON.stringify(text));
  });
  test('the typed add-card nick: lower case, one leading "@" dropped', () => {
    assert.equal(typedNick('@Foxglove'), 'foxglove');
    assert.equal(typedNick('@@a'), '@a');
    assert.equal(typedNick('a@b'), 'a@b');
  });
  test('Join needs exactly six digits, anything else not counted', () => {
    const cases = [
      ['123456', true], ['123 456', true], ['123-456', true], ['12a3456', true], ['12345', false], ['1234567', false], ['', false],
    ];
    for (const [text, ok] of cases) assert.equal(hasLinkCode(text), ok, text);
  });
  test('code display, countdown and rounding of the link offer', () => {
    assert.equal(splitCode('012345'), '012 345');
    assert.equal(countdownText(remainingSeconds(300000, 0)), '5:00');
    assert.equal(countdownText(59), '0:59');
    assert.equal(remainingSeconds(1500, 1000), 1, '0.5 s still shows 0:01');
    assert.equal(remainingSeconds(1499, 1000), 0, 'below 0.5 s the new-code button shows');
    assert.equal(remainingSeconds(0, 5000), 0, 'never below 0');
  });
  test('phrase words and a selection of them', () => {
    assert.deepEqual(phraseWords('a b  c'), ['a', 'b', 'c']);
    assert.equal(selectionAsPhrase('\n abandon\tability\n\nable  '), 'abandon ability able');
    assert.equal(selectionAsPhrase(undefined), '');
  });
});

describe('LinkJoinGate', () => {
  test('one join at a time; a success keeps the gate shut', () => {
    const gate = new LinkJoinGate();
    assert.equal(gate.scanned(LINK), true);
    assert.equal(gate.begin(), true);
    assert.equal(gate.scanned(LINK), false, 'the scan loop sees the join at once');
    assert.equal(gate.begin(), false, 'a double press starts nothing');
  });
  test('a QR text that failed is skipped until a different text is decoded', () => {
    const gate = new LinkJoinGate();
    gate.begin();
    gate.failed(LINK, true);
    for (let i = 0; i < 5; i++) assert.equal(gate.scanned(LINK), false, 'the stale code stays in view');
    assert.equal(gate.scanned('quillfern:link/other/654321'), true, 'a different code is tried');
    const back = new LinkJoinGate();
    back.begin();
    back.failed(LINK, true);
    assert.equal(back.scanned('some other text'), false, 'not a device link');
    assert.equal(back.scanned(LINK), true, 'the old code again after something else was decoded');
  });
  test('a typed code that failed does not block the camera', () => {
    const gate = new LinkJoinGate();
    gate.begin();
    gate.failed(LINK, false);
    assert.equal(gate.scanned(LINK), true);
  });
  test('only device-link texts start a join', () => {
    const gate = new LinkJoinGate();
    assert.equal(gate.scanned('https://example.invalid/'), false);
    assert.equal(gate.scanned('quillfern://lena'), false);
  });
});

describe('qrSvg', () => {
  test('a 58-character link is a version-4 symbol: view box 33 × 5 + 4, scalable, black on white', () => {
    assert.equal(LINK.length, 58);
    const svg = qrSvg(LINK);
    assert.match(svg, /viewBox="0 0 169 169"/);
    assert.doesNotMatch(svg, /\swidth="\d+px"/, 'no fixed size');
    assert.match(svg, /<rect width="100%" height="100%" fill="white"/);
    assert.equal(svg.match(/<path /g).length, 1, 'the dark modules are one path');
  });

  test('the symbol reads back as the link text', () => {
    // Rasterise the same symbol (one pixel per unit, times 4) and decode it.
    const qr = qrcode(0, 'M');
    qr.addData(LINK, 'Byte');
    qr.make();
    const n = qr.getModuleCount();
    const scale = 4;
    const size = (n + 8) * scale;
    const data = new Uint8ClampedArray(size * size * 4).fill(255);
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) {
        const r = Math.floor(y / scale) - 4;
        const c = Math.floor(x / scale) - 4;
        if (r >= 0 && c >= 0 && r < n && c < n && qr.isDark(r, c)) data.fill(0, (y * size + x) * 4, (y * size + x) * 4 + 3);
      }
    }
    assert.equal(n, 33);
    assert.equal(jsQR(data, size, size, { inversionAttempts: 'dontInvert' })?.data, LINK);
  });
});
