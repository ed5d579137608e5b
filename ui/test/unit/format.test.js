import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setCurrentLang } from '../../src/i18n/translate.js';
import {
  formatAgo, formatBytes, formatClock, formatDay, platformLabel,
} from '../../src/i18n/format.js';

afterEach(() => setCurrentLang('en'));

describe('formatAgo', () => {
  const now = Date.UTC(2026, 2, 2, 12, 0, 0);
  const cases = [
    { ago: 59400, want: 'just now', why: '59.4 s rounds to 59 s' },
    { ago: 59600, want: '1 min ago', why: '59.6 s rounds to 60 s first' },
    { ago: 3599000, want: '59 min ago' },
    { ago: 3600000, want: '1 h ago' },
    { ago: 86399000, want: '23 h ago' },
    { ago: -5000000, want: 'just now', why: 'a time in the future' },
    { ago: 0, want: 'just now' },
  ];
  for (const c of cases) {
    test(`${c.ago} ms ago${c.why ? ` (${c.why})` : ''}`, () => assert.equal(formatAgo(now - c.ago, now), c.want));
  }
  test('a day or more gives the date in the current locale', () => {
    const ms = now - 86400000;
    assert.equal(formatAgo(ms, now), new Date(ms).toLocaleDateString('en-US'));
    setCurrentLang('de');
    assert.equal(formatAgo(ms, now), new Date(ms).toLocaleDateString('de-DE'));
  });
});

describe('formatBytes', () => {
  const cases = [
    { n: 0, want: '0 B' },
    { n: 1023, want: '1023 B', why: 'no grouping below 1024' },
    { n: 1024, want: '1 KB' },
    { n: 1535, want: '1 KB' },
    { n: 1536, want: '2 KB', why: 'rounded, not truncated' },
    { n: 1048575, want: '1,024 KB', why: 'just below 1 MiB stays in KB' },
    { n: 1048576, want: '1 MB' },
    { n: 1572864, want: '1.5 MB' },
    { n: 5 * 1024 ** 3, want: '5,120 MB', why: 'no unit above MB' },
  ];
  for (const c of cases) {
    test(`${c.n}${c.why ? ` (${c.why})` : ''}`, () => assert.equal(formatBytes(c.n), c.want));
  }
  test('grouping and decimal sign follow the language', () => {
    setCurrentLang('de');
    assert.equal(formatBytes(1572864), '1,5 MB');
    assert.equal(formatBytes(1048575), '1.024 KB');
  });
});

describe('formatDay and formatClock', () => {
  const now = new Date(2026, 2, 2, 0, 30).getTime(); // local time, just after midnight
  test('today, yesterday, then day and month', () => {
    assert.equal(formatDay(new Date(2026, 2, 2, 0, 1).getTime(), now), 'Today');
    assert.equal(formatDay(new Date(2026, 2, 1, 23, 59).getTime(), now), 'Yesterday');
    assert.equal(formatDay(new Date(2026, 2, 1, 0, 0).getTime(), now), 'Yesterday');
    assert.equal(formatDay(new Date(2026, 1, 28, 23, 59).getTime(), now), 'February 28');
  });
  test('clock has two-digit minutes and no seconds', () => {
    const ms = new Date(2026, 2, 2, 9, 5, 42).getTime();
    assert.equal(formatClock(ms).replace(/\s/g, ' '), '09:05 AM');
    setCurrentLang('de');
    assert.equal(formatClock(ms), '09:05');
  });
});

describe('platforms', () => {
  test('platform labels, unknown ids unchanged', () => {
    assert.deepEqual(['macos', 'windows', 'ios', 'android', 'linux', 'haiku', 'toString'].map(platformLabel),
      ['Mac', 'Windows', 'iPhone', 'Android', 'Linux', 'haiku', 'toString']);
  });
});
