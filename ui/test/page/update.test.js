// The update banner, its dialog and the manual check.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, closePage, calls, emit, ANDROID_UA } from '../support/browser.js';
import { UPDATE_120, fixtureState } from '../support/fixtures.js';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env?.close(); });

const banner = (page) => page.locator('.update-banner');
const dialog = (page) => page.locator('.update-dialog');
const dismissed = (page) => page.evaluate(() => localStorage.getItem('quillfern.update.dismissed'));
const toast = (page, text) => page.locator('.toast', { hasText: text }).waitFor();
const openSettings = (page) => page.locator('.topbar button[title="Settings"]').click();
const backToList = (page) => page.locator('.chat-top button[title="Back"]').click();

describe('banner and dialog', () => {
  test('offer, notes, Later, a newer offer, and a restart with the dismissed one', async () => {
    const page = await openPage(env, { bridge: { responses: { get_update: { result: UPDATE_120 } } } });
    try {
      await banner(page).waitFor();
      assert.equal((await banner(page).innerText()).replace(/\s+/g, ' '), '⬆️ Version 1.2.0 is available What\'s new ›');
      await banner(page).click();
      await dialog(page).waitFor();
      assert.equal(await banner(page).count(), 0, 'hidden while the dialog is open');
      assert.equal(await dialog(page).locator('.dialog-title').innerText(), '⬆️ Quillfern 1.2.0');
      assert.equal(await dialog(page).locator('.muted').innerText(), 'You have 0.14.3 · 1.5 MB');
      assert.equal(await dialog(page).locator('.update-notes').innerText(), 'Faster sync\nNew themes');
      assert.ok(await page.evaluate(() => document.querySelector('.update-dialog').closest('.app') === null), 'drawn outside the window container');

      await dialog(page).locator('button', { hasText: 'Later' }).click();
      await dialog(page).waitFor({ state: 'detached' });
      assert.equal(await banner(page).count(), 0);
      assert.equal(await dismissed(page), '1.2.0');

      await emit(page, 'update-available', { ...UPDATE_120, version: '1.3.0' });
      await banner(page).filter({ hasText: 'Version 1.3.0 is available' }).waitFor();

      await page.reload();
      await page.locator('.topbar').waitFor();
      await page.waitForFunction(() => window.__qfTest.callsOf('get_update').length === 1);
      // A change asked for after the offer came back: once the window shows
      // it, the offer has been drawn too.
      await page.evaluate((s) => window.__qfTest.respond('get_state', { result: s }), fixtureState({ local_ips: [] }));
      await emit(page, 'state-changed', null);
      await page.waitForFunction(() => document.querySelector('.device-chip').textContent.includes('no network'));
      assert.equal(await banner(page).count(), 0, '1.2.0 still pending and dismissed');
    } finally {
      await closePage(page);
    }
  });

  test('closing by the backdrop stores nothing and the banner returns', async () => {
    const page = await openPage(env, { bridge: { responses: { get_update: { result: { ...UPDATE_120, notes: 'not a record', size: 0 } } } } });
    try {
      await banner(page).click();
      assert.equal(await dialog(page).locator('.update-notes').innerText(), '—');
      assert.match(await dialog(page).locator('.muted').innerText(), / · 0\.0 MB$/);
      await page.mouse.click(5, 5);
      await banner(page).waitFor();
      assert.equal(await dismissed(page), null);
    } finally {
      await closePage(page);
    }
  });

  test('installing: "Downloading…", nothing closes it, a failure shows the native text', async () => {
    const page = await openPage(env, { bridge: { responses: { get_update: { result: UPDATE_120 }, install_update: { pending: true } } } });
    try {
      await banner(page).click();
      const primary = dialog(page).locator('.btn.primary');
      await primary.click();
      await primary.filter({ hasText: 'Downloading…' }).waitFor();
      assert.equal(await primary.isDisabled(), true);
      assert.equal(await dialog(page).locator('button', { hasText: 'Later' }).isDisabled(), true);
      await page.mouse.click(5, 5);
      assert.equal(await dialog(page).count(), 1, 'the backdrop does nothing while installing');

      await page.evaluate(() => window.__qfTest.settle('install_update', { error: 'скачанный файл не прошёл проверку — попробуйте ещё раз' }));
      await toast(page, 'Update failed: скачанный файл не прошёл проверку — попробуйте ещё раз');
      assert.equal(await page.locator('.toast').textContent(), 'Update failed: скачанный файл не прошёл проверку — попробуйте ещё раз');
      await primary.filter({ hasText: 'Update' }).waitFor();
      assert.equal(await primary.isDisabled(), false);
      assert.equal(await dialog(page).count(), 1, 'the dialog stays open after a failure');
    } finally {
      await closePage(page);
    }
  });

  const mobileCases = [
    { why: 'the host opens the package: the install hint, the dialog closes', host: '', toast: 'Tap “Install” — the phone may first ask to allow installing from Quillfern.' },
    { why: 'the host fails: its text after "Update failed"', host: 'no space left', toast: 'Update failed: no space left' },
  ];
  for (const c of mobileCases) {
    test(`a package path from a mobile host: ${c.why}`, async () => {
      const page = await openPage(env, {
        context: { userAgent: ANDROID_UA },
        bridge: { mobileHost: { openFile: c.host }, responses: { get_update: { result: UPDATE_120 }, install_update: { result: '/sdcard/Download/q.apk' } } },
      });
      try {
        await banner(page).click();
        await dialog(page).locator('.btn.primary').click();
        await toast(page, c.toast);
        assert.equal(await page.locator('.toast').textContent(), c.toast);
        await dialog(page).waitFor({ state: 'detached' });
        assert.deepEqual(await page.evaluate(() => window.__qfTest.opened), ['/sdcard/Download/q.apk']);
        assert.equal(await dismissed(page), null);
      } finally {
        await closePage(page);
      }
    });
  }

  test('"quillfern-show-update" opens the dialog on its offer', async () => {
    const page = await openPage(env);
    try {
      await page.evaluate((info) => window.dispatchEvent(new CustomEvent('quillfern-show-update', { detail: info })), { ...UPDATE_120, version: '2.0.0' });
      await dialog(page).locator('.dialog-title', { hasText: 'Quillfern 2.0.0' }).waitFor();
    } finally {
      await closePage(page);
    }
  });
});

describe('manual check', () => {
  const cases = [
    { why: 'no newer version', answer: { result: null }, toast: 'You have the latest version' },
    { why: 'a failure shows the native text unchanged', answer: { error: 'нет связи с сервером' }, toast: 'нет связи с сервером' },
    { why: 'a failure given as an Error object still shows only its text', answer: { error: { message: 'сервер не ответил' } }, toast: 'сервер не ответил' },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const page = await openPage(env, { bridge: { responses: { check_update: c.answer } } });
      try {
        await openSettings(page);
        await page.locator('.about button', { hasText: 'Check for updates' }).click();
        // In the About card the check's messages are a line under the card, not toasts.
        await page.locator('.about-note', { hasText: c.toast }).waitFor();
        assert.equal(await page.locator('.about-note').textContent(), c.toast);
        assert.equal(await page.locator('.toast').count(), 0);
        assert.equal(await dialog(page).count(), 0);
      } finally {
        await closePage(page);
      }
    });
  }

  test('an offer found after a dismissal clears it, and the banner shows on return', async () => {
    const page = await openPage(env, {
      bridge: { storage: { 'quillfern.update.dismissed': '1.2.0' }, responses: { get_update: { result: UPDATE_120 }, check_update: { pending: true } } },
    });
    try {
      await page.waitForFunction(() => window.__qfTest.callsOf('get_update').length === 1);
      assert.equal(await banner(page).count(), 0);
      const listeners = () => page.evaluate(() => window.__qfTest.listenerCount('update-available'));
      assert.equal(await listeners(), 1);
      await openSettings(page);
      await page.waitForFunction(() => window.__qfTest.listenerCount('update-available') === 0);
      const button = page.locator('.about .btn');
      await button.click();
      await button.filter({ hasText: '…' }).waitFor();
      assert.equal(await button.isDisabled(), true);
      await page.evaluate((info) => window.__qfTest.settle('check_update', { result: info }), UPDATE_120);
      await dialog(page).waitFor();
      assert.equal(await dismissed(page), null);
      await dialog(page).locator('button', { hasText: 'Later' }).click();
      assert.equal(await dismissed(page), null, 'Later in the check button\'s dialog stores nothing');
      await backToList(page);
      await banner(page).waitFor();
      assert.equal(await listeners(), 1, 'subscribed again, once');
      assert.equal((await calls(page, 'get_update')).length, 2, 'asked again when the list shows again');
    } finally {
      await closePage(page);
    }
  });
});
