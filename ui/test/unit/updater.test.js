// The update banner's plain rules: which release notes it shows and how it
// writes the installer's size.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { pickUpdateNotes, updateSizeText } from '../../src/updater/updateNotes.js';

describe('update notes and size', () => {
  const notes = [
    { notes: { en: 'E' }, lang: 'de', want: 'E', why: 'only English, German interface' },
    { notes: { de: 'D', ru: 'R' }, lang: 'fr', want: 'R', why: 'Russian before the first entry' },
    { notes: { ja: 'J', en: 'E', ru: 'R' }, lang: 'ja', want: 'J', why: 'the interface language first' },
    { notes: { ja: 'J', en: 'E' }, lang: 'fr', want: 'E', why: 'English after Russian' },
    { notes: { tr: 'T', pl: 'P' }, lang: 'fr', want: 'T', why: 'then the first entry in record order' },
    { notes: { fr: '', en: 'E' }, lang: 'fr', want: '', why: 'a present but empty entry is taken' },
    { notes: {}, lang: 'en', want: '', why: 'no entries' },
    { notes: 'text', lang: 'en', want: '', why: 'not a record' },
    { notes: ['a'], lang: 'en', want: '', why: 'a list' },
    { notes: null, lang: 'en', want: '', why: 'null' },
  ];
  for (const c of notes) test(`notes: ${c.why}`, () => assert.equal(pickUpdateNotes(c.notes, c.lang), c.want));
  const sizes = [[0, '0.0 MB'], [1572864, '1.5 MB'], [1048576 * 120.25, '120.3 MB'], [undefined, '0.0 MB']];
  for (const [bytes, want] of sizes) test(`size ${bytes} is ${want}`, () => assert.equal(updateSizeText(bytes), want));
});
