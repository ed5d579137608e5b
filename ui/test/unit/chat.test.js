// The chat screen's rules as plain functions: feed grouping, own items,
// reactions, pop-up placement, the invitation countdown, the composer's
// strip, paste, draft and send sequence (with what a failure puts back),
// where a long file name is cut and how a file's name shows.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  feedRows, showsNameRow, isMine, reactionToSend, reactorNames, pickerPosition, hostOf, baseName, pathEntry, fileEntries,
  addPaths, spliceText,
  addressAssistant, joinDraftText, restoreEntries, restoreText, sendSequence, splitFileName, shownFileName,
  withoutControls,
} from '../../src/chat/chatLogic.js';
import { encodeHeader } from '../../src/bridge/commands.js';
import { memberMenuPosition } from '../../src/widgets/popups.js';
import { countdownText, remainingSeconds, splitCode } from '../../src/widgets/countdown.js';

const ME = 'me-device';
const T0 = Date.parse('2026-03-02T09:00:00Z');
const day = (ms) => new Date(ms).toISOString().slice(0, 10);
const item = (id, at, extra = {}) => ({ id, kind: 'text', device_id: 'd1', author: null, created_at: at, text: id, ...extra });

describe('feed grouping', () => {
  const cases = [
    { prev: {}, next: { gap: 299000 }, name: false, why: '4 min 59 s apart: one name row' },
    { prev: {}, next: { gap: 300000 }, name: true, why: '5 min 0 s apart: a second name row' },
    { prev: {}, next: { device_id: 'd2' }, name: true, why: 'another device starts a run' },
    { prev: {}, next: { author: 'Claude' }, name: true, why: 'the person, then an agent on the same device' },
    { prev: { author: 'Claude' }, next: { author: 'Claude' }, name: false, why: 'the same agent continues' },
    { prev: { author: null }, next: { author: undefined }, name: false, why: 'no author equals no author' },
    { prev: { at: Date.parse('2026-03-01T23:59:00Z') }, next: { at: Date.parse('2026-03-02T00:01:00Z') }, name: true, why: 'a new day starts a run' },
  ];
  for (const c of cases) {
    test(c.why, () => {
      const at = c.prev.at ?? T0;
      const a = item('a', at, c.prev);
      const b = item('b', c.next.at ?? at + (c.next.gap ?? 60000), c.next);
      const rows = feedRows([a, b], ME, day);
      assert.equal(rows[0].showName, true);
      assert.equal(rows[0].newDay, true, 'the first item opens a day');
      assert.equal(rows[1].showName, c.name);
    });
  }

  test('own items never show a name row, questions of others always do', () => {
    const rows = feedRows([
      item('a', T0, { device_id: ME }),
      item('b', T0 + 1000, { device_id: ME, ask: true }),
      item('c', T0 + 2000),
      item('d', T0 + 3000, { ask: true }),
      item('e', T0 + 4000, { device_id: ME, author: 'Claude' }),
    ], ME, day);
    assert.deepEqual(rows.map((r) => r.mine), [true, true, false, false, false], 'an agent on this device is not mine');
    assert.deepEqual(rows.map(showsNameRow), [false, false, true, true, true]);
    assert.deepEqual(rows.map((r) => r.newDay), [true, false, false, false, false]);
  });

  test('mine needs this device and no author', () => {
    assert.equal(isMine(item('a', T0, { device_id: ME }), ME), true);
    assert.equal(isMine(item('a', T0, { device_id: ME, author: 'QUILL bot' }), ME), false);
    assert.equal(isMine(item('a', T0), ME), false);
  });
});

describe('reactions', () => {
  const reactions = [{ emoji: '👍', count: 2, mine: true, who: [ME, 'd1'] }, { emoji: '🔥', count: 1, mine: false, who: ['d1'] }];
  test('a toggle withdraws this device\'s own emoji and moves to another', () => {
    assert.equal(reactionToSend('👍', reactions), '');
    assert.equal(reactionToSend('🔥', reactions), '🔥');
    assert.equal(reactionToSend('👍', undefined), '👍');
  });

  test('"You" only for this device; an unknown device by a short id', () => {
    const members = [{ id: 'd1', name: 'Laptop' }];
    assert.deepEqual(reactorNames([ME, 'd1', '0123456789abcdef', 'gone'], members, ME, 'You'),
      ['You', 'Laptop', '01234567…', 'gone']);
  });
});

describe('placement', () => {
  const cases = [
    { f: () => pickerPosition(380, 300, 400), want: { left: 56, top: 236 }, why: 'picker 20 px from the right of a 400 px window' },
    { f: () => pickerPosition(200, 10, 1000), want: { left: 32, top: 8 }, why: 'picker 10 px from the top' },
    { f: () => pickerPosition(20, 300, 1000), want: { left: 8, top: 236 }, why: 'picker near the left edge' },
    { f: () => memberMenuPosition(790, 590, 800, 600), want: { left: 564, top: 380 }, why: 'member menu in the bottom-right corner' },
    { f: () => memberMenuPosition(0, -20, 800, 600), want: { left: 8, top: 8 }, why: 'member menu floored at 8' },
    { f: () => memberMenuPosition(100, 100, 200, 150), want: { left: 8, top: 8 }, why: 'member menu in a window smaller than it' },
  ];
  for (const c of cases) test(c.why, () => assert.deepEqual(c.f(), c.want));
});

describe('invitation', () => {
  const cases = [
    { left: 125000, text: '2:05' }, { left: 59400, text: '0:59' }, { left: 59500, text: '1:00' },
    { left: 0, text: '0:00' }, { left: -5000, text: '0:00' },
  ];
  for (const c of cases) {
    test(`${c.left} ms left → ${c.text}`, () => assert.equal(countdownText(remainingSeconds(T0 + c.left, T0)), c.text));
  }
  test('code and address', () => {
    assert.equal(splitCode('123456'), '123 456');
    assert.equal(hostOf('192.168.1.20:47845'), '192.168.1.20');
    assert.equal(hostOf('host'), 'host');
  });
});

describe('composer strip', () => {
  test('names of paths', () => {
    assert.equal(baseName('/home/a/report.pdf'), 'report.pdf');
    assert.equal(baseName('C:\\Users\\a\\pic.png'), 'pic.png');
    assert.equal(baseName('/home/a/'), '/home/a/', 'an empty last part keeps the whole path');
  });

  test('paths already in the strip are skipped, repeats in one list are not', () => {
    const strip = [pathEntry('/a/x.txt')];
    assert.deepEqual(addPaths(strip, ['/a/x.txt', '/a/y.txt', '/a/y.txt']).map((e) => e.path),
      ['/a/x.txt', '/a/y.txt', '/a/y.txt']);
  });

  test('page files are never merged and name a nameless file "file"', () => {
    const files = fileEntries([{ name: 'a.png' }, { name: 'a.png' }, { name: '' }], 1000);
    assert.deepEqual(files.map((e) => [e.key, e.name]), [['1000-0-a.png', 'a.png'], ['1000-1-a.png', 'a.png'], ['1000-2-', 'file']]);
  });

  test('pasting over a selection puts the caret after the pasted text', () => {
    assert.deepEqual(spliceText('hello world', 6, 11, 'there'), { text: 'hello there', caret: 11 });
    assert.deepEqual(spliceText('ab', 1, 1, 'XY'), { text: 'aXYb', caret: 3 });
  });

  test('assistant address and draft text', () => {
    assert.equal(addressAssistant('how are you', 'Nova'), '@Nova how are you');
    assert.equal(addressAssistant('hi @Nova there', 'Nova'), 'hi @Nova there');
    assert.equal(joinDraftText('', 'shared'), 'shared');
    assert.equal(joinDraftText('typed', 'shared'), 'typed shared');
  });

  test('what a failed send puts back joins what was added or typed since', () => {
    const unsent = [pathEntry('/b'), pathEntry('/c')];
    assert.deepEqual(restoreEntries([pathEntry('/c'), pathEntry('/new')], unsent).map((e) => e.path), ['/c', '/new', '/b']);
    assert.equal(restoreText('', 'caption'), 'caption');
    assert.equal(restoreText('  ', 'caption'), 'caption');
    assert.equal(restoreText('typed since', 'caption'), 'typed since\ncaption');
  });
});

describe('file names cut in the middle', () => {
  const cases = [
    { name: 'report.pdf', head: '', tail: 'report.pdf', why: 'a short name is all end: nothing to cut' },
    {
      name: 'quarterly-report-2024-second-half-approved.pdf', head: 'quarterly-report-2024-second-half-ap', tail: 'proved.pdf',
      why: 'the extension and the six characters before it stay',
    },
    { name: 'IMG_20240312_101113.jpg', head: 'IMG_20240312_', tail: '101113.jpg', why: 'two photos of one second apart differ at their end' },
    { name: 'archive.tar.gz', head: 'archi', tail: 've.tar.gz', why: 'the last dot starts the extension' },
    { name: 'Makefile-of-the-old-build', head: 'Makefile-of-the-old', tail: '-build', why: 'no extension: the last six characters' },
    { name: '.config-backup-2024', head: '.config-backu', tail: 'p-2024', why: 'a leading dot is no extension' },
    { name: 'notes.first-draft-of-chapter-one', head: 'notes.first-draft-of-chapt', tail: 'er-one', why: 'an ending too long to be an extension is none' },
    { name: 'фото 😀😀😀😀😀😀.png', head: 'фото ', tail: '😀😀😀😀😀😀.png', why: 'characters, not UTF-16 units: no emoji split' },
    { name: '', head: '', tail: '', why: 'empty' },
  ];
  for (const c of cases) {
    test(c.why, () => {
      const got = splitFileName(c.name);
      assert.deepEqual(got, { head: c.head, tail: c.tail });
      assert.equal(got.head + got.tail, c.name, 'nothing lost or added');
    });
  }
});

describe('the name a file shows', () => {
  const controls = ['\u200e', '\u200f', '\u202a', '\u202b', '\u202c', '\u202d', '\u202e', '\u2066', '\u2067', '\u2068', '\u2069', '\u061c'];
  for (const c of controls) {
    test(`U+${c.codePointAt(0).toString(16).toUpperCase()} goes from a name`, () => {
      assert.equal(withoutControls(`invoice${c}fdp.html`), 'invoicefdp.html');
    });
  }
  const cases = [
    { name: 'invoice\u202efdp.html', path: '/d/chat/files/1a2b3c4d-invoicefdp.html', shown: 'invoicefdp.html', why: 'the override goes, the real extension shows' },
    { name: 'invoice\u202efdp.html', path: null, shown: 'invoicefdp.html', why: 'not downloaded: the cleaned name' },
    { name: 'a\tb\u0000c\u009b.txt', path: undefined, shown: 'abc.txt', why: 'other controls go too' },
    { name: 'report.pdf', path: '/d/chat/files/1a2b3c4d-report.pdf', shown: 'report.pdf', why: 'a name saved as it is' },
    { name: `${'x'.repeat(130)}.pdf`, path: `/d/chat/files/1a2b3c4d-${'x'.repeat(120)}`, shown: 'x'.repeat(130), why: 'a saved name cut before its extension shows none' },
    { name: 'plan.p:f', path: '/d/chat/files/1a2b3c4d-plan.p_f', shown: 'plan.p_f', why: 'the extension as the saved file spells it' },
    { name: 'notes', path: '/d/chat/files/1a2b3c4d-notes.txt', shown: 'notes.txt', why: 'an extension only the saved file has' },
    { name: 'photo.JPG', path: 'C:\\chat\\files\\1a2b3c4d-photo.JPG', shown: 'photo.JPG', why: 'a Windows path' },
  ];
  for (const c of cases) test(c.why, () => assert.equal(shownFileName(c.name, c.path), c.shown));
});

describe('send sequence', () => {
  const recorder = (failAt = -1) => {
    const calls = [];
    const step = (call) => {
      calls.push(call);
      return calls.length - 1 === failAt ? Promise.reject('файл больше 100 МБ') : Promise.resolve(null);
    };
    return {
      calls,
      api: {
        paths: (path, caption) => step(['paths', path, caption]),
        file: (file, caption) => step(['file', file.name, caption]),
        text: (text) => step(['text', text]),
      },
    };
  };
  const three = [pathEntry('/a'), { key: 'k', name: 'b.png', file: { name: 'b.png' } }, pathEntry('/c')];

  test('three entries and a text: three calls, the caption on the last only', async () => {
    const r = recorder();
    assert.deepEqual(await sendSequence(three, 'look', r.api), { ok: true });
    assert.deepEqual(r.calls, [['paths', '/a', ''], ['file', 'b.png', ''], ['paths', '/c', 'look']]);
  });

  test('a failure at the second stops the third and hands back the unsent', async () => {
    const r = recorder(1);
    const out = await sendSequence(three, 'look', r.api);
    assert.equal(r.calls.length, 2);
    assert.equal(out.ok, false);
    assert.equal(out.error, 'файл больше 100 МБ', 'the native text unchanged');
    assert.deepEqual(out.unsent.map((e) => e.name), ['b.png', 'c']);
    assert.equal(out.textSent, false);
  });

  test('a text alone, and its failure', async () => {
    const r = recorder();
    assert.deepEqual(await sendSequence([], 'hi', r.api), { ok: true });
    assert.deepEqual(r.calls, [['text', 'hi']]);
    const failing = recorder(0);
    assert.deepEqual(await sendSequence([], 'hi', failing.api), { ok: false, error: 'файл больше 100 МБ', unsent: [], textSent: false });
  });
});

test('raw-body headers: encodeURIComponent\'s unreserved set; an empty caption is an empty header', () => {
  assert.equal(encodeHeader("a-z_A.Z!~*'()09"), "a-z_A.Z!~*'()09");
  assert.equal(encodeHeader('отчёт 1/2.pdf'), '%D0%BE%D1%82%D1%87%D1%91%D1%82%201%2F2.pdf');
  assert.equal(encodeHeader(''), '');
});
