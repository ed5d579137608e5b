// Every main screen in all twelve languages at the main window's smallest
// size (380 x 480) and at the size it opens with (460 x 740): no button, tab
// or title wider than its box (a pet kind's name included), no one-line
// control broken onto a second line, no line of code broken, the chat
// status and the settings menu's values broken only between their parts and
// never right after a separator, the chat status on one line (its last parts
// giving way), no title broken right after a hyphen or leaving one character
// on a line, the nick fields wide enough for their placeholders, no two cut
// texts of one list that read the same, tiles side by side starting their
// title and their description at one height, swatches in even rows, and
// every enabled control fully visible once scrolled into view. Beside them:
// the top bar with the longest device name, which gives way to the network
// status; the longest toasts, widened and inside their rounded corners; the
// member menu's icons centred on their labels; the relay card, whose height
// stays when its status changes; and a double-click that adds a reaction,
// which selects no text.
// One page serves the whole file: the language changes inside it, as the
// settings' language page changes it, so the run stays short on a slow
// machine. The default size in four languages is shot into test-output/.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startBrowser, openPage, closePage, outputDir } from '../support/browser.js';
import { buildI18nLab } from '../support/test-pages.js';
import { fixtureState, AGENT_SETUP } from '../support/fixtures.js';
import { layoutFaults } from '../support/layout.js';
import { STEP_LIMIT } from '../support/until.js';
import { pngFile } from '../support/pictures.js';
import { DICTIONARIES, LANGUAGES } from '../../src/i18n/languages.js';

const kSizes = [{ width: 380, height: 480 }, { width: 460, height: 740 }];
const kShots = ['de', 'ru', 'zh', 'ja'];

const ONE_LINE = [
  '.btn:not(.multiline)', '.tab', '.segmented > button', '.chip', '.choice', '.icon-btn', '.mini-chip', '.reply-btn', '.badge-count',
  '.sync-pill', '.menu-item', '.reaction', '.update-link', '.device-chip',
].join(', ');
// A pet kind's tile may take two lines for its name, never cut it. The
// empty chat's title is the line under its picture.
const TITLES = [
  'h1', 'h3', '.chat-title', '.dialog-title', '.agent-title', '.snippet-head', '.hero-title', '.list-heading',
  '.theme-name', '.menu-row', '.pet-preview-name', '.species', '.choice-card > b', '.empty-feed > .empty-art + *',
].join(', ');
// Cut on purpose where it does not fit: a file name (in the middle, so its
// end shows), a chat's name and last line in the list, the device's name in
// the top bar, a part of the chat's status wider than its line (it gives
// way; the first part's check is the status's own).
const CUT = ['.file-name', '.group-card .ellipsis', '.device-chip .device-name', '.chat-title > .small .part'].join(', ');
const CHECKS = {
  oneLine: ONE_LINE,
  titles: TITLES,
  cut: CUT,
  code: '.snippet pre',
  // The chat header's status and the settings menu's values.
  parts: '.chat-title > .small, .menu-row .menu-value',
  fitted: '.chat-title > .small',
  // The nick fields: the one that creates a nick and the one that finds a contact.
  placeholders: '.nick-at + input',
  // The assistant's mode tiles: their titles, and their descriptions below them.
  aligned: ['.choice-row > .choice-card > b', '.choice-row > .choice-card > b + *'],
  balanced: '.swatches',
  centred: '.menu-item',
  rounded: '.toast',
  widens: '.toast',
  // The toast's margins on each side of the window.
  margin: 16,
};
// The longest name a device may have (the settings' field takes 40
// characters).
const LONG_NAME = 'Arbeitslaptop von Maximilian Mustermanns';
// The longest text the native side shows in a toast: the refusal of a join
// by code that saw the inviting devices but reached none, here two of them
// with the longest names.
const kLongNative = `Вижу в сети «${LONG_NAME}», «${LONG_NAME}», но не могу к нему подключиться. Обычно это брандмауэр Windows `
  + 'на том устройстве: на нём откройте «Рядом в сети» → «Проверка связи» → «Разрешить Quillfern». Или наоборот: откройте '
  + 'приглашение на этом устройстве и введите код там.';
// The longest error the relay's status shows (a certificate that is not the pinned one).
const kRelayError = 'TLS: relay certificate does not match the pinned fingerprint';

const ME = fixtureState().me.id;
const member = (id, name, online, extra = {}) => ({
  id, name, device_name: name, online, platform: 'windows', has_alias: false, addr: null, last_error: null, ...extra,
});
const TEAM = {
  id: 'g-team', name: 'Design team', clipboard: true, assistant: false, agents: false, chat: { unread: 3 },
  members: [member('m1', 'Laptop', true, { addr: '192.168.1.31:47845' }), member('m2', 'Phone', false, { platform: 'android' }), member('m3', 'Tablet', true)],
};
const HOME = { id: 'g-home', name: 'My devices', clipboard: true, chat: { unread: 0 }, members: [member('m4', 'Desk', false)] };
const DM = { id: 'g-dm', name: 'Ann', direct: true, chat: { unread: 1 }, members: [member('m5', 'Ann', true)] };
const LENA = { id: 'g-nick', name: '@lena', contact: { their_nick: 'lena', my_devices: [ME] }, chat: { unread: 0 }, members: [member('m6', 'Lena', true)] };
const PHONE = { id: 'phone-0000', name: 'Pixel', platform: 'android', this: false, online: false };
const ACCOUNT = { nick: 'alice', show_device: false, synced: true, devices: [{ id: ME, name: 'Workstation', platform: 'linux', this: true, online: true }, PHONE] };
const REQUESTS = [{ id: 'r1', dir: 'in', their_nick: 'lena', text: 'hi, it is Lena', devices: [], at: 1 }];
const STATE = fixtureState({
  groups: [TEAM, HOME, DM, LENA],
  account: ACCOUNT,
  contact_requests: REQUESTS,
  invite: { group_id: 'g-team', code: '123456', expires_at: Date.now() + 3600000 },
});

// A chat whose newest items are pictures, with a question, files (two
// long names that differ only at their end, one of them this device's) and
// reactions above them.
const T0 = Date.now() - 3600000;
const item = (id, at, extra) => ({ id, kind: 'text', author: null, device_id: 'm1', device_name: 'Laptop', created_at: T0 + at, text: '', to: null, ask: false, reactions: [], ...extra });
function chat(picture) {
  return [
    item('a', 0, { text: 'Hi 👋 how are you?', reactions: [{ emoji: '❤️', count: 2, mine: true, who: [ME, 'm1'] }] }),
    item('b', 60000, { device_id: ME, device_name: 'Workstation', text: 'ok' }),
    item('c', 120000, { author: 'Claude', text: 'Which file do you mean?', ask: true }),
    item('d', 180000, { kind: 'file', file_name: 'report-final.pdf', file_size: 123456, file_path: '/tmp/report-final.pdf' }),
    item('d2', 200000, { kind: 'file', file_name: 'quarterly-report-2024-second-half-approved.pdf', file_size: 99000, file_path: '/tmp/q1.pdf' }),
    item('d3', 220000, {
      kind: 'file', file_name: 'quarterly-report-2024-second-half-approved.docx', file_size: 88000, file_path: '/tmp/q2.docx', device_id: ME, device_name: 'Workstation',
    }),
    item('e', 240000, { kind: 'image', thumb: picture, file_name: 'a.png', file_path: '/tmp/a.png' }),
    item('f', 300000, { kind: 'image', thumb: picture, file_name: 'b.png', file_path: '/tmp/b.png', device_id: ME, device_name: 'Workstation' }),
    item('g', 360000, { text: 'and the last one' }),
  ];
}

let env;
let page;
let items;
before(async () => {
  env = await startBrowser({ server: { extra: await buildI18nLab() } });
  page = await openPage(env, {
    path: '/i18n-lab.html',
    wait: false,
    context: { viewport: kSizes[1] },
    bridge: {
      storage: { 'marlicot.lang': 'en' },
      responses: {
        get_state: { result: STATE },
        get_agent_setup: { result: AGENT_SETUP },
        get_assistant: { result: { ready: true, name: 'Nova', mode: 'api', provider: 'openai', model: '', has_key: true, clis: [] } },
        get_sounds: { result: { enabled: true, style: 'drop', volume: 60, clipboard: true, custom_name: null, file_style: 'pop' } },
        get_pet_enabled: { result: true },
        get_appearance_sync: { result: { group: null, appearance: '' } },
      },
    },
  });
  await page.locator('.app .tabs').waitFor();
  await page.waitForFunction(() => typeof window.QfI18n?.setLang === 'function');
  const picture = `data:image/png;base64,${pngFile(320, 200).toString('base64')}`;
  items = chat(picture);
  await page.evaluate((list) => window.__qfTest.respond('get_chat', { result: list }), items);
});
after(async () => {
  if (page) await closePage(page);
  await env?.close();
});

const text = (code, key) => DICTIONARIES[code][key] ?? DICTIONARIES.en[key];
const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/** Switches the language and waits until `sign(code)` ({selector, attr?, text}) shows the new language. */
async function setLanguage(code, sign) {
  await page.evaluate((c) => window.QfI18n.setLang(c), code);
  const want = sign(code);
  await page.waitForFunction(([s]) => {
    const el = document.querySelector(s.selector);
    const got = el && (s.attr ? el.getAttribute(s.attr) : el.textContent);
    return document.documentElement.lang === s.code && typeof got === 'string' && got.includes(s.text);
  }, [{ ...want, code }]);
  await frame();
}

/**
 * Runs the checks on `scope` at both sizes in every language, after
 * `ready()` at each size; returns the faults as "size lang: fault" lines.
 */
async function sweep(name, { scope, ready, sign }) {
  const faults = [];
  for (const size of kSizes) {
    await page.setViewportSize(size);
    await ready();
    for (const { code } of LANGUAGES) {
      await setLanguage(code, sign);
      for (const f of await page.evaluate(layoutFaults, { scope, ...CHECKS })) {
        faults.push(`${name} ${size.width}px ${code}: ${f}`);
      }
      if (size.width === kSizes[1].width && kShots.includes(code)) {
        await page.screenshot({ path: join(outputDir(), `layout-${name}-${code}.png`) });
      }
    }
  }
  await setLanguage('en', sign);
  return faults;
}

/** Replaces the state the page sees, as the native side's next snapshot. */
async function setState(state) {
  await page.evaluate((st) => { window.__qfTest.respond('get_state', { result: st }); window.__qfTest.emit('state-changed', null); }, state);
}
const back = () => page.locator('.chat-top .icon-btn').first().click();
async function toTab(index) {
  await page.locator('.tabs .tab').nth(index).click();
}
async function openChat(name) {
  await toTab(0);
  await page.locator('.group-card', { hasText: name }).first().click();
  await page.locator('.screen.chat .composer').waitFor();
}
async function openSettings(subpage) {
  await page.locator('.topbar-actions .icon-btn').last().click();
  await page.locator('.settings-main').waitFor();
  if (subpage) {
    await page.locator('.main-menu .menu-row').nth(subpage.row).click();
    await page.locator(subpage.ready).waitFor();
  }
}
const tabSign = (code) => ({ selector: '.tabs .tab .tab-label', text: text(code, 'tabGroups') });
const backSign = (code) => ({ selector: '.chat-top .icon-btn', attr: 'title', text: text(code, 'back') });

describe('layout in every language', () => {
  test('groups list', async () => {
    await toTab(0);
    const faults = await sweep('groups', {
      scope: '.app > :not(.bg-layer)',
      ready: () => page.locator('.group-card').first().waitFor(),
      sign: tabSign,
    });
    assert.deepEqual(faults, [], faults.join('\n'));
  });

  test('a group chat with its panel, the invitation and the leave question', async () => {
    await openChat('Design team');
    try {
      await page.locator('.panel .invite').waitFor();
      await page.locator('.leave-row .link').click();
      await page.locator('.leave-row .btn.danger').waitFor();
      const faults = await sweep('group-panel', {
        scope: '.screen.chat .chat-top, .screen.chat .panel',
        ready: async () => {},
        sign: (code) => ({ selector: '.leave-row .btn.danger', text: text(code, 'yesLeave') }),
      });
      assert.deepEqual(faults, [], faults.join('\n'));
    } finally {
      await back();
    }
  });

  test('a chat holding pictures', async () => {
    await openChat('My devices');
    try {
      await page.waitForFunction(() => [...document.querySelectorAll('.feed img')].every((i) => i.complete && i.naturalWidth > 0)
        && document.querySelectorAll('.feed img').length === 2);
      const faults = await sweep('chat', {
        scope: '.screen.chat',
        ready: async () => {},
        sign: (code) => ({ selector: '.composer textarea', attr: 'placeholder', text: text(code, 'messagePh') }),
      });
      assert.deepEqual(faults, [], faults.join('\n'));
    } finally {
      await back();
    }
  });

  test('contacts', async () => {
    await toTab(1);
    const faults = await sweep('contacts', {
      scope: '.app > :not(.bg-layer)',
      ready: () => page.locator('.contacts-tab .request-row').waitFor(),
      sign: tabSign,
    });
    assert.deepEqual(faults, [], faults.join('\n'));
  });

  test('contacts without a nick', async () => {
    await setState({ ...STATE, account: null, contact_requests: [] });
    try {
      await toTab(1);
      const faults = await sweep('contacts-no-nick', {
        scope: '.app > :not(.bg-layer)',
        ready: () => page.locator('.contacts-tab .people').waitFor(),
        sign: tabSign,
      });
      assert.deepEqual(faults, [], faults.join('\n'));
    } finally {
      await setState(STATE);
      await page.locator('.contacts-tab .request-row').waitFor();
    }
  });

  test('AI agents', async () => {
    await toTab(2);
    const faults = await sweep('agents', {
      scope: '.app > :not(.bg-layer)',
      ready: () => page.locator('.snippet').nth(3).waitFor(),
      sign: tabSign,
    });
    await toTab(0);
    assert.deepEqual(faults, [], faults.join('\n'));
  });

  test('settings without a nick', async () => {
    await setState({ ...STATE, account: null, contact_requests: [] });
    await openSettings(null);
    try {
      await page.locator('.settings-main .about').waitFor();
      const faults = await sweep('settings-no-nick', { scope: '.screen.settings-screen', ready: async () => {}, sign: backSign });
      assert.deepEqual(faults, [], faults.join('\n'));
    } finally {
      await back();
      await page.locator('.app .tabs').waitFor();
      await setState(STATE);
    }
  });

  const pages = [
    { name: 'settings', row: null, ready: '.settings-main .about' },
    { name: 'appearance', row: 1, ready: '.appearance-page .theme-grid' },
    { name: 'sounds', row: 2, ready: '.settings .slider-row' },
    { name: 'pet-editor', row: 3, ready: '.pet-editor .species-grid' },
  ];
  for (const p of pages) {
    test(`settings: ${p.name}`, async () => {
      await openSettings(p.row === null ? null : { row: p.row, ready: p.ready });
      try {
        await page.locator(p.ready).waitFor();
        const faults = await sweep(p.name, { scope: '.screen.settings-screen', ready: async () => {}, sign: backSign });
        assert.deepEqual(faults, [], faults.join('\n'));
      } finally {
        if (p.row !== null) await back();
        await back();
        await page.locator('.app .tabs').waitFor();
      }
    });
  }
  // The chats' headers over an empty chat, each with its longest status: a
  // group of 99 devices (98 online, "+96" after three pictures in the
  // header), a personal chat and a chat by nick whose other side is offline.
  const offline = (g) => ({ ...g, members: g.members.map((m) => ({ ...m, online: false })) });
  const BIG = {
    id: 'g-big', name: 'Big team', clipboard: true, chat: { unread: 0 },
    members: Array.from({ length: 99 }, (_, i) => member(`b${i}`, `Device ${i}`, i > 0)),
  };
  const empties = [
    { name: 'empty-group', chat: 'Big team', groups: [TEAM, HOME, DM, LENA, BIG] },
    { name: 'empty-personal', chat: 'Ann', groups: [TEAM, HOME, offline(DM), LENA] },
    { name: 'empty-nick', chat: '@lena', groups: [TEAM, HOME, DM, offline(LENA)] },
  ];
  for (const e of empties) {
    test(`a chat header and an empty chat: ${e.name}`, async () => {
      await page.evaluate(() => window.__qfTest.respond('get_chat', { result: [] }));
      await setState({ ...STATE, groups: e.groups });
      await openChat(e.chat);
      try {
        await page.locator('.feed.empty-feed').waitFor();
        const faults = await sweep(e.name, { scope: '.screen.chat', ready: async () => {}, sign: backSign });
        assert.deepEqual(faults, [], faults.join('\n'));
      } finally {
        await back();
        await setState(STATE);
        await page.evaluate((list) => window.__qfTest.respond('get_chat', { result: list }), items);
      }
    });
  }

  // The empty chat's title where a line may break between any two
  // characters, with names of every length up to a line's: one of them
  // would leave the last character alone.
  test('the empty chat\'s title with names of every length, in Japanese and Chinese', async () => {
    const kana = 'あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほ';
    await page.evaluate(() => window.__qfTest.respond('get_chat', { result: [] }));
    await openChat('My devices');
    const faults = [];
    try {
      for (const size of kSizes) {
        await page.setViewportSize(size);
        for (const code of ['ja', 'zh']) {
          await setLanguage(code, backSign);
          for (let n = 1; n <= kana.length; n += 1) {
            const name = kana.slice(0, n);
            await setState({ ...STATE, groups: STATE.groups.map((g) => (g.id === HOME.id ? { ...g, name } : g)) });
            await page.waitForFunction((want) => document.querySelector('.chat-title b')?.textContent === want
              && document.querySelector('.empty-feed')?.textContent.includes(want), name);
            for (const f of await page.evaluate(layoutFaults, { ...CHECKS, scope: '.empty-feed' })) {
              faults.push(`empty chat ${size.width}px ${code} name of ${n}: ${f}`);
            }
          }
        }
      }
    } finally {
      await setState(STATE);
      await back();
      await page.evaluate((list) => window.__qfTest.respond('get_chat', { result: list }), items);
    }
    assert.deepEqual(faults, [], faults.join('\n'));
  });

  test('the top bar with the longest device name, and an address or none', async () => {
    await toTab(0);
    const faults = [];
    try {
      for (const bar of [{ name: 'topbar-no-network', ips: [] }, { name: 'topbar-address', ips: ['192.168.100.200'] }]) {
        await setState({ ...STATE, me: { ...STATE.me, name: LONG_NAME }, local_ips: bar.ips });
        await page.locator('.device-chip', { hasText: LONG_NAME }).waitFor();
        faults.push(...await sweep(bar.name, { scope: '.topbar', ready: async () => {}, sign: tabSign }));
      }
    } finally {
      await setState(STATE);
      await page.locator('.device-chip', { hasText: STATE.me.name }).waitFor();
    }
    assert.deepEqual(faults, [], faults.join('\n'));
  });

  test('toasts with the longest texts, a short one, and the longest native one', async () => {
    await toTab(0);
    // The toast goes after a few seconds, which a loaded machine can spend
    // between two steps: it is measured in the frame it is found in.
    await page.evaluate(`window.__qfLayoutFaults = ${layoutFaults}`);
    const longest = (code) => Object.values({ ...DICTIONARIES.en, ...DICTIONARIES[code] })
      .reduce((a, b) => (String(b).length > a.length ? String(b) : a), '');
    const faults = [];
    for (const size of kSizes) {
      await page.setViewportSize(size);
      for (const { code } of LANGUAGES) {
        await setLanguage(code, tabSign);
        for (const [what, message] of [['longest', longest(code)], ['short', text(code, 'copied')], ['native', kLongNative]]) {
          await page.evaluate((m) => window.__qfTest.emit('notice', m), message);
          const measured = await page.waitForFunction(([m, checks]) => {
            const toast = document.querySelector('.toast');
            return toast?.textContent === m ? window.__qfLayoutFaults({ ...checks, scope: '.toast' }) : null;
          }, [message, CHECKS], { polling: 'raf', timeout: STEP_LIMIT });
          for (const f of await measured.jsonValue()) faults.push(`toast ${size.width}px ${code} ${what}: ${f}`);
          await page.evaluate(() => document.querySelector('.toast')?.click());
        }
      }
    }
    assert.deepEqual(faults, [], faults.join('\n'));
  });

  test('the member menu', async () => {
    await openChat('Design team');
    const close = async () => {
      if (await page.locator('.member-menu').count() === 0) return;
      await page.keyboard.press('Escape');
      await page.locator('.member-menu').waitFor({ state: 'detached' });
    };
    try {
      const faults = await sweep('member-menu', {
        scope: '.member-menu',
        ready: async () => {
          await close();
          await page.locator('.header-member').first().click();
          await page.locator('.member-menu').waitFor();
        },
        sign: (code) => ({ selector: '.member-menu .menu-item', text: text(code, 'dmWrite') }),
      });
      assert.deepEqual(faults, [], faults.join('\n'));
    } finally {
      await close();
      await back();
    }
  });

  // The relay's statuses as the switch goes off and on again: the switch at
  // the foot of a settings page scrolled to its end stays where it was.
  const relaySteps = [
    { relay: { enabled: true, connected: false, error: kRelayError }, key: 'relayOff' },
    { relay: { enabled: false, connected: false, error: null }, key: 'relayDisabled' },
    { relay: { enabled: true, connected: false, error: null }, key: 'relayOff' },
    { relay: { enabled: true, connected: true, error: null }, key: 'relayOn' },
  ];
  test('the relay card keeps its height when its status changes', async () => {
    await openSettings(null);
    const faults = [];
    try {
      for (const size of kSizes) {
        await page.setViewportSize(size);
        for (const { code } of LANGUAGES) {
          await setLanguage(code, backSign);
          const seen = [];
          for (const [i, step] of relaySteps.entries()) {
            await setState({ ...STATE, relay: { addr: 'relay.invalid:443', ...step.relay } });
            const line = `${text(code, step.key)}${step.relay.enabled && step.relay.error ? ` — ${step.relay.error}` : ''}`;
            await page.waitForFunction((l) => document.querySelector('.relay-status')?.textContent === l, line);
            seen.push(await page.evaluate((first) => {
              const card = document.querySelector('.relay-card');
              if (first) {
                let box = card.parentElement;
                while (box && box.scrollHeight <= box.clientHeight) box = box.parentElement;
                if (box) box.scrollTop = box.scrollHeight;
              }
              const toggle = card.querySelector('.switch').getBoundingClientRect();
              return { height: card.getBoundingClientRect().height, top: toggle.top };
            }, i === 0));
          }
          const moved = seen.some((x) => Math.abs(x.height - seen[0].height) > 0.5 || Math.abs(x.top - seen[0].top) > 0.5);
          if (moved) {
            faults.push(`relay ${size.width}px ${code}: card heights ${seen.map((x) => Math.round(x.height)).join(', ')} px, `
              + `switch at ${seen.map((x) => Math.round(x.top)).join(', ')} px`);
          }
        }
      }
    } finally {
      await setState(STATE);
      await back();
      await page.locator('.app .tabs').waitFor();
    }
    assert.deepEqual(faults, [], faults.join('\n'));
  });

  test('a double-click adds a reaction and selects nothing; a drag still selects', async () => {
    await openChat('My devices');
    const faults = [];
    try {
      const target = page.locator('.msg-text', { hasText: 'and the last one' });
      const other = page.locator('.msg-text', { hasText: 'Which file do you mean?' });
      for (const size of kSizes) {
        await page.setViewportSize(size);
        for (const { code } of LANGUAGES) {
          await setLanguage(code, (c) => ({ selector: '.composer textarea', attr: 'placeholder', text: text(c, 'messagePh') }));
          const before = await page.evaluate(() => window.__qfTest.callsOf('react_chat').length);
          await target.dblclick();
          await page.waitForFunction((n) => window.__qfTest.callsOf('react_chat').length > n, before);
          const selected = await page.evaluate(() => window.getSelection().toString());
          if (selected !== '') faults.push(`${size.width}px ${code}: the double-click selected "${selected}"`);
          await other.scrollIntoViewIfNeeded();
          const box = await other.boundingBox();
          await page.mouse.move(box.x + 1, box.y + box.height / 2);
          await page.mouse.down();
          await page.mouse.move(box.x + box.width - 1, box.y + box.height / 2, { steps: 4 });
          await page.mouse.up();
          const dragged = await page.evaluate(() => window.getSelection().toString());
          if (!dragged.includes('file do you')) faults.push(`${size.width}px ${code}: a drag over a message selected "${dragged}"`);
          await page.evaluate(() => window.getSelection().removeAllRanges());
        }
      }
    } finally {
      await back();
    }
    assert.deepEqual(faults, [], faults.join('\n'));
  });
});
