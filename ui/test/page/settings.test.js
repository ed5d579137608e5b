// The settings screen: the main page and its cards, the language page, the
// appearance page with its change path and delayed sync, the background
// frame, the sync group, and the desktop-pet page.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, closePage, calls, ANDROID_UA, STEP_LIMIT } from '../support/browser.js';
import { fixtureState } from '../support/fixtures.js';

let env;
// A small picture the browser decodes: 40 x 20 px, half red.
let kPicture;
before(async () => {
  env = await startBrowser();
  const page = await env.browser.newPage();
  page.setDefaultTimeout(STEP_LIMIT);
  kPicture = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 40;
    canvas.height = 20;
    const g = canvas.getContext('2d');
    g.fillStyle = '#ff0000';
    g.fillRect(0, 0, 20, 20);
    return canvas.toDataURL('image/png');
  });
  await page.close();
});
after(async () => { await env?.close(); });


async function openSettings(page) {
  await page.locator('.topbar button[title="Settings"]').click();
  await page.locator('.settings-main').waitFor();
}
const menuRow = (page, label) => page.locator('.main-menu .menu-row', { hasText: label });
const back = (page) => page.locator('.chat-top .icon-btn').click();
const menuValue = (page, label) => menuRow(page, label).locator('.menu-value').innerText();
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);
async function waitCalls(page, name, n) {
  await page.waitForFunction(([c, k]) => window.__qfTest.callsOf(c).length >= k, [name, n]);
  return (await calls(page, name)).map((c) => c.args);
}
const text = (locator) => locator.innerText().then((s) => s.replace(/\s+/g, ' ').trim());

describe('main page', () => {
  test('headings in order, the nick card first, menu values, title and back', async () => {
    const page = await openPage(env, { bridge: { responses: { get_pet_enabled: { result: false } } } });
    try {
      await openSettings(page);
      assert.equal(await text(page.locator('.chat-title')), 'Settings Saved on this device.');
      const headings = await page.locator('.settings-main > h3').allInnerTexts();
      assert.deepEqual(headings.map((h) => h.toLowerCase()),
        ['my nick', 'this device\'s name', '🤖 ai assistant', 'connection over the internet', 'about']);
      assert.ok(await page.evaluate(() => document.querySelector('.settings-main > h3 + .card').innerText.includes('nick')),
        'the nick card follows its heading');
      await page.waitForFunction(() => window.__qfTest.callsOf('get_pet_enabled').length === 1);
      const rows = await page.locator('.main-menu .menu-row').allInnerTexts();
      assert.deepEqual(rows.map((r) => r.replace(/\s+/g, ' ').trim()), [
        '🌐 Language English ›', '🎨 Appearance System · Classic ›', '🔔 Sounds ›', '🐾 Desktop pet Off ›',
      ]);
      assert.ok(await menuRow(page, 'Desktop pet').evaluate((el) => el.classList.contains('desktop-only')));

      await menuRow(page, 'Sounds').click();
      assert.equal(await text(page.locator('.chat-title > div').first()), 'Sounds');
      await back(page);
      await page.locator('.settings-main').waitFor();
      await back(page);
      await page.locator('.settings').waitFor({ state: 'detached' });
      await page.locator('.tabs').waitFor();
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('the pet row shows the pet\'s name, or Tobik, while the pet is on', async () => {
    for (const c of [{ name: '', want: 'Tobik' }, { name: 'Mochi', want: 'Mochi' }]) {
      const page = await openPage(env, {
        bridge: { storage: { 'marlicot.pet': JSON.stringify({ name: c.name }) }, responses: { get_pet_enabled: { result: true } } },
      });
      try {
        await openSettings(page);
        await page.waitForFunction(() => window.__qfTest.callsOf('get_pet_enabled').length === 1);
        await page.waitForFunction((want) => document.querySelector('.main-menu .menu-row:last-child .menu-value').textContent === want, c.want);
      } finally {
        await closePage(page);
      }
    }
  });

  test('language switch is live and the page stays open', async () => {
    const page = await openPage(env);
    try {
      await openSettings(page);
      await menuRow(page, 'Language').click();
      const rows = page.locator('.languages .menu-row');
      assert.equal(await rows.count(), 12);
      assert.equal(await text(page.locator('.languages .menu-row.selected')), 'English ✓');
      await page.locator('.languages [data-lang="de"]').click();
      await page.locator('.languages .menu-row.selected[data-lang="de"]').waitFor();
      assert.equal(await text(page.locator('.chat-title > div').first()), 'Sprache');
      assert.equal(await page.evaluate(() => localStorage.getItem('marlicot.lang')), 'de');
      await back(page);
      await page.locator('.settings-main').waitFor();
      assert.equal(await menuValue(page, 'Sprache'), 'Deutsch');
    } finally {
      await closePage(page);
    }
  });
});

describe('device name', () => {
  const cases = [
    { typed: '', enabled: false, why: 'empty' },
    { typed: '    ', enabled: false, why: 'only blanks' },
    { typed: '  Workstation  ', enabled: false, why: 'the saved name with blanks around it' },
    { typed: 'Workstation 2', enabled: true, why: 'a new name' },
  ];
  test('the button follows the field; Save sends the text as typed; a failure is toasted', async () => {
    const page = await openPage(env, { bridge: { responses: { set_device_name: { error: 'имя устройства не может быть пустым' } } } });
    try {
      await openSettings(page);
      const field = page.locator('.device-name-card input');
      await page.waitForFunction(() => document.querySelector('.device-name-card input').value === 'Workstation');
      const button = page.locator('.device-name-card button');
      assert.equal(await button.isDisabled(), true, 'the saved name as loaded');
      assert.equal(await field.getAttribute('maxlength'), '40');
      for (const c of cases) {
        await field.fill(c.typed);
        assert.equal(await button.isDisabled(), !c.enabled, c.why);
      }
      await field.fill(' Desk ');
      await button.click();
      assert.deepEqual(await waitCalls(page, 'set_device_name', 1), [{ name: ' Desk ' }]);
      await page.locator('.toast', { hasText: 'имя устройства не может быть пустым' }).waitFor();
    } finally {
      await closePage(page);
    }
  });
});

describe('relay card', () => {
  const cases = [
    { relay: { enabled: true, connected: true, error: null }, line: 'Connected to the server ✓', tone: 'ok-text', why: 'connected' },
    { relay: { enabled: true, connected: false, error: 'сервер недоступен' }, line: 'No connection to the server — сервер недоступен', tone: 'err-text', why: 'enabled, not connected, with an error' },
    { relay: { enabled: true, connected: false, error: null }, line: 'No connection to the server', tone: 'err-text', why: 'enabled, not connected, no error' },
    { relay: { enabled: false, connected: false, error: 'old error' }, line: 'Off', tone: 'muted', why: 'disabled: no error shown' },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const page = await openPage(env, { bridge: { responses: { get_state: { result: fixtureState({ relay: { addr: 'r', ...c.relay } }) } } } });
      try {
        await openSettings(page);
        const line = page.locator('.relay-status');
        assert.equal(await line.innerText(), c.line);
        assert.ok(await line.evaluate((el, tone) => el.classList.contains(tone), c.tone));
        if (c.tone === 'err-text') {
          assert.equal(await line.evaluate((el) => getComputedStyle(el).color), 'rgb(238, 69, 98)');
        }
        assert.equal(await page.locator('.relay-card input[type="checkbox"]').isChecked(), c.relay.enabled);
      } finally {
        await closePage(page);
      }
    });
  }

  test('the switch sends the new value and keeps showing the snapshot', async () => {
    const page = await openPage(env);
    try {
      await openSettings(page);
      await page.locator('.relay-card .switch').click();
      assert.deepEqual(await waitCalls(page, 'set_relay_enabled', 1), [{ enabled: false }]);
      assert.equal(await page.locator('.relay-card input[type="checkbox"]').isChecked(), true);
    } finally {
      await closePage(page);
    }
  });
});

describe('About', () => {
  test('version, and the update check\'s messages as a line under the card', async () => {
    const page = await openPage(env, { bridge: { responses: { check_update: [{ result: null }, { error: 'нет связи с сервером' }] } } });
    try {
      await openSettings(page);
      await page.locator('.about', { hasText: 'Quillfern · Version 0.14.3' }).waitFor();
      await page.locator('.about button', { hasText: 'Check for updates' }).click();
      await page.locator('.about-note', { hasText: 'You have the latest version' }).waitFor();
      await page.locator('.about button', { hasText: 'Check for updates' }).click();
      await page.locator('.about-note', { hasText: 'нет связи с сервером' }).waitFor();
      assert.equal(await page.locator('.about-note').count(), 1, 'only the latest message');
      assert.equal(await page.locator('.toast').count(), 0);
    } finally {
      await closePage(page);
    }
  });
});

async function openAppearance(page) {
  await openSettings(page);
  await menuRow(page, 'Appearance').click();
  await page.locator('.appearance-page').waitFor();
}

describe('appearance page', () => {
  test('ten accent edits within 500 ms: applied and stored at once, one sync call with changed true', async () => {
    const page = await openPage(env, { bridge: { responses: { get_appearance_sync: { result: { group: 'g-home', appearance: null } } } } });
    try {
      await openAppearance(page);
      await page.waitForFunction(() => window.__qfTest.callsOf('get_appearance_sync').length >= 2);
      const before = (await calls(page, 'set_appearance_sync')).length;
      assert.equal(before, 0);
      const order = ['violet', 'ocean', 'sunset', 'mint', 'rose', 'gold', 'lime', 'slate', 'violet', 'mint'];
      const seen = await page.evaluate((ids) => ids.map((id) => {
        document.querySelector(`.swatch[data-accent="${id}"]`).click();
        return JSON.parse(localStorage.getItem('marlicot.appearance')).accent;
      }), order);
      assert.deepEqual(seen, order, 'each edit is stored at once');
      assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--accent')), '#06d6a0');
      const [first] = await waitCalls(page, 'set_appearance_sync', 1);
      assert.equal(first.group, 'g-home');
      assert.equal(first.changed, true);
      assert.equal(JSON.parse(first.appearance).accent, 'mint');
      // A later edit makes a second call: only then is it sure the burst made one.
      await page.locator('.swatch[data-accent="gold"]').click();
      const all = await waitCalls(page, 'set_appearance_sync', 2);
      assert.equal(all.length, 2);
      assert.equal(JSON.parse(all[1].appearance).accent, 'gold');
      await page.locator('.swatch.selected[data-accent="gold"]').waitFor();
      assert.deepEqual(page.problems, []);
    } finally {
      await closePage(page);
    }
  });

  test('mode, themes, custom colours, list style and reset', async () => {
    const page = await openPage(env);
    try {
      await openAppearance(page);
      await page.locator('.segmented.mode [data-mode="dark"]').click();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.mode), 'dark');
      assert.equal(await page.locator('.mode-fixed').count(), 0);
      assert.equal(await page.locator('.theme-card').count(), 9);
      await page.locator('.theme-card[data-theme="sakura"]').click();
      await page.locator('.segmented.mode.disabled').waitFor();
      assert.equal(await page.locator('.mode-fixed').innerText(), 'This theme has its own light/dark look.');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.mode), 'light', 'sakura fixes light');
      await page.locator('.swatch[data-accent="custom"]').click();
      await page.locator('.custom-card input[data-color="1"]').fill('#112233');
      assert.deepEqual((await stored(page, 'marlicot.appearance')).custom, ['#6c5cff', '#112233']);
      await page.locator('.list-style button', { hasText: 'Tiles' }).click();
      assert.equal(await page.evaluate(() => localStorage.getItem('quillfern-list')), 'tiles');

      await page.locator('button.reset').click();
      const record = await stored(page, 'marlicot.appearance');
      assert.deepEqual([record.mode, record.theme, record.accent, record.custom], ['system', 'classic', 'theme', ['#6c5cff', '#00c2a8']]);
      await back(page);
      assert.equal(await menuValue(page, 'Appearance'), 'System · Classic');
      await back(page);
      await page.locator('.tile-grid').first().waitFor();
    } finally {
      await closePage(page);
    }
  });

  test('"appearance-adopted" shows the adopted record', async () => {
    const page = await openPage(env);
    try {
      await openAppearance(page);
      await page.evaluate(() => {
        localStorage.setItem('marlicot.appearance', JSON.stringify({ theme: 'nord', accent: 'rose' }));
        window.dispatchEvent(new Event('appearance-adopted'));
      });
      await page.locator('.theme-card.selected[data-theme="nord"]').waitFor();
      await page.locator('.swatch.selected[data-accent="rose"]').waitFor();
    } finally {
      await closePage(page);
    }
  });
});

describe('sync group', () => {
  const two = [{ id: 'g-home', name: 'My devices' }, { id: 'g-team', name: 'Design team' }];
  const cases = [
    { why: 'no groups: the switch stays off', groups: [], sent: null, grid: 0, note: 'Create a group with your devices first.' },
    { why: 'one group: no choice grid', groups: [two[0]], sent: 'g-home', grid: 0, note: 'Optional and per device: members who don\'t turn it on keep their own theme.' },
    { why: 'two groups: a choice grid', groups: two, sent: 'g-home', grid: 2, note: 'Optional and per device: members who don\'t turn it on keep their own theme.' },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const page = await openPage(env, { bridge: { responses: { get_state: { result: fixtureState({ groups: c.groups }) } } } });
      try {
        await openAppearance(page);
        assert.equal(await page.locator('.sync-note').innerText(), c.note);
        await page.locator('.sync-card .switch').click();
        const [sent] = await waitCalls(page, 'set_appearance_sync', 1);
        assert.equal(sent.group, c.sent);
        assert.equal(sent.changed, false);
        assert.equal(JSON.parse(sent.appearance).theme, 'classic');
        assert.equal(await page.locator('.sync-card input[type="checkbox"]').isChecked(), c.sent !== null);
        assert.equal(await page.locator('.sync-groups .choice').count(), c.grid);
      } finally {
        await closePage(page);
      }
    });
  }

  test('changing and switching off the group send changed false; an edit afterwards goes to no group', async () => {
    const page = await openPage(env, {
      bridge: { responses: { get_state: { result: fixtureState({ groups: two }) }, get_appearance_sync: { result: { group: 'g-home', appearance: null } } } },
    });
    try {
      await openAppearance(page);
      await page.locator('.sync-groups .choice.selected[data-group="g-home"]').waitFor();
      await page.locator('.sync-groups [data-group="g-team"]').click();
      await page.locator('.sync-card .switch').click();
      assert.deepEqual((await waitCalls(page, 'set_appearance_sync', 2)).map((a) => [a.group, a.changed]), [['g-team', false], [null, false]]);
      await page.locator('.swatch[data-accent="lime"]').click();
      const all = await waitCalls(page, 'set_appearance_sync', 3);
      assert.deepEqual([all[2].group, all[2].changed], [null, true]);
    } finally {
      await closePage(page);
    }
  });
});

describe('background picture', () => {
  const withPicture = (bg) => ({ 'marlicot.appearance': JSON.stringify({ bg: { image: kPicture, ...bg } }) });

  const frames = [
    { viewport: { width: 300, height: 900 }, height: 330, why: 'three times as tall as wide: ratio held at 2.2' },
    { viewport: { width: 1600, height: 300 }, height: 90, why: 'very wide: ratio held at 0.6' },
    { viewport: { width: 460, height: 740 }, height: 241, why: 'the window\'s own shape' },
  ];
  for (const c of frames) {
    test(`frame height: ${c.why}`, async () => {
      const page = await openPage(env, { context: { viewport: c.viewport }, bridge: { storage: withPicture({}) } });
      try {
        await openAppearance(page);
        const box = await page.locator('.bg-frame').evaluate((el) => [el.offsetWidth, el.offsetHeight]);
        assert.deepEqual(box, [150, c.height]);
      } finally {
        await closePage(page);
      }
    });
  }

  const drags = [
    { zoom: 100, dx: -30, dy: 0, want: [70, 50], why: 'a drag to the left moves the focal point right' },
    { zoom: 200, dx: -30, dy: 0, want: [60, 50], why: 'at zoom 200 half as far' },
    { zoom: 100, dx: -1000, dy: 1000, want: [100, 0], why: 'far drags are held within 0–100' },
    { zoom: 100, dx: 1000, dy: -1000, want: [0, 100], why: 'far drags the other way too' },
  ];
  for (const c of drags) {
    test(`drag: ${c.why}`, async () => {
      const page = await openPage(env, { bridge: { storage: withPicture({ zoom: c.zoom }) } });
      try {
        await openAppearance(page);
        const frame = await page.locator('.bg-frame').boundingBox();
        const x = frame.x + 75;
        const y = frame.y + 60;
        await page.mouse.move(x, y);
        await page.mouse.down();
        await page.mouse.move(x + c.dx / 2, y + c.dy / 2);
        await page.mouse.move(x + c.dx, y + c.dy);
        await page.mouse.up();
        const bg = (await stored(page, 'marlicot.appearance')).bg;
        assert.deepEqual([Math.round(bg.posX * 100) / 100, Math.round(bg.posY * 100) / 100], c.want);
        assert.match(await page.evaluate(() => document.documentElement.style.getPropertyValue('--bg-pos')), new RegExp(`^${c.want[0]}(\\.\\d+)?% ${c.want[1]}(\\.\\d+)?%$`));
      } finally {
        await closePage(page);
      }
    });
  }

  test('pick a picture, sliders and scope, remove; the same file can be picked again', async () => {
    const page = await openPage(env, { bridge: { storage: withPicture({}) } });
    try {
      await openAppearance(page);
      await page.locator('.bg-remove').click();
      await page.locator('.bg-preview', { hasText: 'No picture' }).waitFor();
      assert.equal((await stored(page, 'marlicot.appearance')).bg.image, null);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.bg), 'none');

      const png = Buffer.from(kPicture.split(',')[1], 'base64');
      const input = page.locator('.bg-card input[type="file"]');
      assert.equal(await input.getAttribute('accept'), 'image/*');
      await input.setInputFiles({ name: 'p.png', mimeType: 'image/png', buffer: png });
      await page.locator('.bg-frame').waitFor();
      let bg = (await stored(page, 'marlicot.appearance')).bg;
      assert.match(bg.image, /^data:image\/jpeg;base64,/);
      assert.deepEqual([bg.posX, bg.posY, bg.zoom], [50, 50, 100]);
      assert.equal(await input.evaluate((el) => el.value), '', 'emptied for the same file again');
      assert.equal(await page.locator('.bg-pick').innerText(), 'Change picture');

      await page.locator('[data-field="opacity"] input').fill('80');
      await page.locator('[data-field="zoom"] input').fill('250');
      await page.locator('[data-field="blur"] input').fill('7');
      await page.locator('.bg-scope button', { hasText: 'Whole app' }).click();
      assert.deepEqual(await page.locator('.bg-card .slider-row .val').allInnerTexts(), ['80%', '2.5×', '7px']);
      bg = (await stored(page, 'marlicot.appearance')).bg;
      assert.deepEqual([bg.opacity, bg.zoom, bg.blur, bg.scope], [80, 250, 7, 'app']);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.bg), 'app');
      assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--bg-blur')), '7px');
    } finally {
      await closePage(page);
    }
  });

  test('a file that is no picture leaves the background as it was', async () => {
    const page = await openPage(env);
    try {
      await openAppearance(page);
      await page.locator('.bg-card input[type="file"]').setInputFiles({ name: 'x.png', mimeType: 'image/png', buffer: Buffer.from('not a picture') });
      // The reset is a later edit: once it is stored, the failed pick has ended.
      await page.locator('.swatch[data-accent="gold"]').click();
      await page.waitForFunction(() => JSON.parse(localStorage.getItem('marlicot.appearance') || '{}').accent === 'gold');
      assert.equal((await stored(page, 'marlicot.appearance')).bg.image, null);
    } finally {
      await closePage(page);
    }
  });
});

describe('desktop pet page', () => {
  test('switch, chattiness, the two switches, the care panel, the editor and the home reset', async () => {
    const page = await openPage(env, { bridge: { storage: { 'marlicot.pet.home': '{"x":10,"y":20}' }, responses: { get_pet_enabled: { result: false } } } });
    try {
      await openSettings(page);
      await menuRow(page, 'Desktop pet').click();
      await page.locator('.pet-card .pet-mini svg').waitFor();
      assert.equal(await page.locator('.pet-editor').count(), 0, 'nothing below the row while off');
      await page.locator('.pet-card .list-row .switch').first().click();
      assert.deepEqual(await waitCalls(page, 'set_pet_enabled', 1), [{ enabled: true }]);
      await page.locator('.pet-editor').waitFor();
      await page.locator('.tama-panel').waitFor();
      // The preview's name stands below the figure: the shadow and the feet
      // reach the drawing's bottom edge, a side-view pet's legs too.
      for (const species of ['cat', 'blackcat', 'spitz']) {
        await page.locator(`.species[data-species="${species}"]`).click();
        await page.locator(`.species.selected[data-species="${species}"]`).waitFor();
        const overlap = await page.evaluate(() => {
          const name = document.querySelector('.pet-preview-name').getBoundingClientRect();
          const lowest = [...document.querySelectorAll('.pet-preview svg :is(.pet-shadow, .pet-leg, .q-leg)')];
          return Math.max(...lowest.map((e) => e.getBoundingClientRect().bottom)) - name.top;
        });
        assert.ok(overlap <= 0, `${species}: the name covers the feet or the shadow by ${overlap.toFixed(1)} px`);
      }
      assert.equal(await page.locator('.chatty button.active').innerText(), 'Normal');
      await page.locator('.chatty [data-chatty="often"]').click();
      assert.equal((await stored(page, 'marlicot.pet')).chatty, 'often');
      await page.locator('.pet-card .list-row', { hasText: 'Tell me about messages' }).locator('.switch').click();
      assert.equal((await stored(page, 'marlicot.pet')).events, false);
      await page.locator('.pet-editor input.pet-name').fill('Mochi');
      const pet = await stored(page, 'marlicot.pet');
      assert.deepEqual([pet.name, pet.chatty, pet.events], ['Mochi', 'often', false], 'edits keep the earlier ones');
      await page.locator('.pet-reset').click();
      assert.equal(await page.evaluate(() => localStorage.getItem('marlicot.pet.home')), null);
      await back(page);
      assert.equal(await menuValue(page, 'Desktop pet'), 'Mochi');
    } finally {
      await closePage(page);
    }
  });

  test('a mobile host hides the pet row and shows the background mode card', async () => {
    const page = await openPage(env, {
      context: { userAgent: ANDROID_UA },
      bridge: { mobileHost: {} },
      init: [[() => {
        window.MarlicotAndroid.getBackground = () => false;
        window.MarlicotAndroid.setBackground = (on) => { window.__bgSet = (window.__bgSet || []).concat([on]); };
      }, null]],
    });
    try {
      await openSettings(page);
      assert.equal(await menuRow(page, 'Desktop pet').isVisible(), false);
      const card = page.locator('.bg-mode-card');
      assert.equal(await card.locator('input[type="checkbox"]').isChecked(), false);
      await card.locator('.switch').click();
      assert.deepEqual(await page.evaluate(() => window.__bgSet), [true]);
      assert.equal(await card.locator('input[type="checkbox"]').isChecked(), true);
    } finally {
      await closePage(page);
    }
  });

  test('no background mode card without the host', async () => {
    const page = await openPage(env);
    try {
      await openSettings(page);
      await page.locator('.relay-card').waitFor();
      assert.equal(await page.locator('.bg-mode-card').count(), 0);
    } finally {
      await closePage(page);
    }
  });
});
