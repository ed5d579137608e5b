// The whole scan path with Chromium's own fake camera: a video file of a
// rendered device-link QR code → the scan card's video → the decoder →
// nick_link_join with that exact text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBrowser, openPage, closePage, calls } from '../support/browser.js';
import { writeQrY4m } from '../support/fake-camera.js';

const LINK = 'quillfern:link/2b9e6d10-2222-4f3a-8c1d-5e6f7a8b9c0d/123456';
const dir = mkdtempSync(join(tmpdir(), 'qf-camera-'));
const video = join(dir, 'qr.y4m');
writeQrY4m(video, LINK);

let env;
before(async () => {
  env = await startBrowser({
    args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`],
  });
});
after(async () => {
  await env?.close();
  rmSync(dir, { recursive: true, force: true });
});

test('a QR code in front of the camera joins once with its text', async () => {
  const page = await openPage(env, { bridge: { responses: { nick_link_join: { pending: true } } } });
  try {
    await page.locator('button[title="Settings"]').click();
    await page.locator('button', { hasText: 'sign in with QR code' }).click();
    await page.locator('video.qr-video').waitFor();
    await page.waitForFunction(() => window.__qfTest.callsOf('nick_link_join').length === 1);
    assert.deepEqual((await calls(page, 'nick_link_join')).map((c) => c.args), [{ text: LINK }]);
    assert.equal(await page.locator('text=No camera').count(), 0);
    assert.deepEqual(page.problems, []);
  } finally {
    await closePage(page);
  }
});
