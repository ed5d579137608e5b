// The call layer between two pages: each page's fake bridge hands its
// call_signal to the other page as "call-signal", so two real peer
// connections meet over loopback with Chromium's fake microphone and camera.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, closePage, calls, emit, pauseClock, CALL_ARGS, STEP_LIMIT } from '../support/browser.js';
import { until } from '../support/until.js';

let env;
before(async () => { env = await startBrowser({ args: CALL_ARGS, full: true }); });
after(async () => { await env?.close(); });

const kGroup = 'g-1';
const kDevA = 'a0000000-0000-4000-8000-00000000000a';
const kDevB = 'b0000000-0000-4000-8000-00000000000b';
const kWait = STEP_LIMIT;

/**
 * Two pages, A and B, whose call signals reach each other. `drop(page, args)`
 * may swallow a signal; `bridge` adds fake-bridge config to both.
 */
async function openPair({ clock = false, bridge = {}, drop = () => false } = {}) {
  const pages = {};
  const names = { a: 'Alice', b: 'Bob' };
  const ids = { a: kDevA, b: kDevB };
  const forwardFrom = (self) => async (name, args) => {
    if (name !== 'call_signal') return { result: null };
    const other = self === 'a' ? 'b' : 'a';
    if (args.to !== ids[other]) return { error: 'участник не найден' };
    if (drop(self, args)) return { result: null };
    const payload = { group: args.group, from: ids[self], from_name: names[self], call_id: args.callId, kind: args.kind, data: args.data };
    // Delivered later, as the native side's event would be.
    setTimeout(() => { emit(pages[other], 'call-signal', payload).catch(() => {}); }, 0);
    return { result: null };
  };
  for (const side of ['a', 'b']) {
    pages[side] = await openPage(env, {
      clock,
      bridge: { ...bridge, forward: ['call_signal'], responses: { call_ice_servers: { result: [] }, ...(bridge.responses ?? {}) } },
      expose: { __qfForward: forwardFrom(side) },
    });
  }
  // Fake time stands still until the test moves it, however slow the run.
  if (clock) for (const page of Object.values(pages)) await pauseClock(page);
  return pages;
}

async function closePair(pages) {
  for (const page of Object.values(pages)) await closePage(page);
}

function startCall(page, { peer = kDevB, peerName = 'Bob', video = false } = {}) {
  return page.evaluate((detail) => window.dispatchEvent(new CustomEvent('marlicot-start-call', { detail })),
    { group: kGroup, peer, peerName, video });
}

async function diagLines(page) {
  return (await calls(page, 'call_diag')).map((c) => c.args.line);
}

function waitForDiag(page, pattern, timeout = kWait) {
  return until(async () => `diagnostics line ${pattern} in:\n${(await diagLines(page)).join('\n')}`,
    async () => (await diagLines(page)).find((l) => pattern.test(l)), timeout);
}

async function signals(page) {
  return (await calls(page, 'call_signal')).map((c) => c.args.kind);
}

describe('a call between two pages on loopback', () => {
  test('ring, accept, offer and answer, connected with sound both ways, hang up', async () => {
    const p = await openPair();
    try {
      await startCall(p.a);
      await p.b.locator('.call-layer.phase-incoming').waitFor({ timeout: kWait });
      assert.equal(await p.b.locator('.call-name').textContent(), 'Alice');
      assert.equal(await p.a.locator('.call-layer.phase-outgoing .call-status').textContent(), 'Calling…');
      await p.b.locator('.call-btn.accept').click();
      await p.a.locator('.call-layer.phase-active').waitFor({ timeout: kWait });
      await p.b.locator('.call-layer.phase-active').waitFor({ timeout: kWait });

      const id = (await calls(p.a, 'call_signal'))[0].args.callId.slice(0, 8);
      const stats = /^\S+ stats sent=[1-9]\d* recv=[1-9]\d* level=\d\.\d{3} route=host\/udp -> host\/udp mic=live audio=playing$/;
      await waitForDiag(p.a, stats);
      await waitForDiag(p.b, stats);
      const aLines = await diagLines(p.a);
      assert.ok(aLines.includes(`${id} outgoing call, mic ok: Fake Default Audio Input`), aLines.join('\n'));
      assert.ok(aLines.includes(`${id} connection connected`));
      assert.ok(aLines.some((l) => l.startsWith(`${id} ice `)));
      assert.ok(aLines.includes(`${id} remote audio track (muted=false)`) || aLines.includes(`${id} remote audio track (muted=true)`));
      assert.ok((await diagLines(p.b)).includes(`${id} answered, mic ok: Fake Default Audio Input`));

      // One complete description each way, no candidate on its own.
      assert.deepEqual(await signals(p.a), ['ring', 'offer', 'media']);
      assert.deepEqual(await signals(p.b), ['accept', 'answer', 'media']);
      const offer = JSON.parse((await calls(p.a, 'call_signal'))[1].args.data).sdp;
      assert.match(offer, /a=candidate:.* typ host/);
      assert.match(offer, /m=audio[\s\S]*m=video/, 'audio before video');
      assert.ok((await calls(p.a, 'play_sound')).every((c) => c.args.name === 'ring' && c.args.volume === 25));
      assert.ok((await calls(p.b, 'play_sound')).every((c) => c.args.name === 'ring' && c.args.volume === 80));

      await p.a.locator('.call-btn.hangup').click();
      await p.b.locator('.toast', { hasText: 'Call ended' }).waitFor({ timeout: kWait });
      assert.equal(await p.a.locator('.call-layer').count(), 0);
      assert.equal(await p.b.locator('.call-layer').count(), 0);
      assert.equal(await p.a.locator('.toast').textContent(), 'Call ended');
      assert.deepEqual(p.a.problems, []);
      assert.deepEqual(p.b.problems, []);
    } finally {
      await closePair(p);
    }
  });
});

describe('signals out of place', () => {
  test('a second start does nothing; a repeated ring is ignored and another gets busy; strangers are dropped', async () => {
    const p = await openPair();
    try {
      await startCall(p.a);
      await p.b.locator('.call-layer.phase-incoming').waitFor({ timeout: kWait });
      const first = (await calls(p.a, 'call_signal'))[0].args;
      await startCall(p.a, { peer: 'someone-else', peerName: 'Carol' });
      await startCall(p.b, { peer: kDevA, peerName: 'Alice' });

      const ring = (callId, from = kDevA) => ({ group: kGroup, from, from_name: 'X', call_id: callId, kind: 'ring', data: '{}' });
      await emit(p.b, 'call-signal', ring(first.callId));
      await emit(p.b, 'call-signal', ring('other-call'));
      // Signals of another call or from another device change nothing.
      await emit(p.b, 'call-signal', { ...ring(first.callId), kind: 'hangup', from: 'stranger' });
      await emit(p.b, 'call-signal', { ...ring('other-call'), kind: 'hangup' });
      // An offer before this side has a peer connection is dropped too.
      await emit(p.b, 'call-signal', { ...ring(first.callId), kind: 'offer', data: '{"sdp":"v=0"}' });
      // The positive signal: a busy went out for the other call only.
      await until('a busy signal from B', async () => (await calls(p.b, 'call_signal')).some((c) => c.args.kind === 'busy'), kWait);
      const sent = (await calls(p.b, 'call_signal')).map((c) => c.args);
      assert.deepEqual(sent, [{ group: kGroup, to: kDevA, callId: 'other-call', kind: 'busy', data: '{}' }]);
      assert.equal(await p.b.locator('.call-layer.phase-incoming .call-name').textContent(), 'Alice');
      assert.deepEqual(await signals(p.a), ['ring'], 'the second start sent nothing');
      assert.equal(await p.a.locator('.call-layer .call-name').textContent(), 'Bob');
    } finally {
      await closePair(p);
    }
  });

  test('a callee that cannot make a peer connection declines and says why', async () => {
    const p = await openPair();
    try {
      await p.b.evaluate(() => {
        window.RTCPeerConnection = function RTCPeerConnection() { throw new Error('no peer connections here'); };
      });
      await startCall(p.a);
      await p.b.locator('.call-layer.phase-incoming').waitFor({ timeout: kWait });
      await p.b.locator('.call-btn.accept').click();
      await p.b.locator('.toast', { hasText: 'Could not connect: no peer connections here' }).waitFor({ timeout: kWait });
      await p.a.locator('.toast', { hasText: 'Bob declined the call' }).waitFor({ timeout: kWait });
      assert.deepEqual(await signals(p.b), ['decline']);
      assert.equal(await p.a.locator('.call-layer').count(), 0);
    } finally {
      await closePair(p);
    }
  });

  test('the peer name and texts from the other device stay text', async () => {
    const p = await openPair();
    try {
      await emit(p.b, 'call-signal', {
        group: kGroup, from: kDevA, from_name: '<img src=x onerror="window.__pwned=1">', call_id: 'c1', kind: 'ring', data: 'not json',
      });
      await p.b.locator('.call-layer.phase-incoming').waitFor({ timeout: kWait });
      assert.equal(await p.b.locator('.call-name').textContent(), '<img src=x onerror="window.__pwned=1">');
      assert.equal(await p.b.locator('.call-layer img').count(), 0);
      assert.equal(await p.b.locator('.call-status').textContent(), 'Incoming call', 'unreadable data is a voice call');
    } finally {
      await closePair(p);
    }
  });
});

describe('timers', () => {
  test('the caller gives up at 45 s with hangup, so the callee shows the missed call', async () => {
    const p = await openPair({ clock: true });
    try {
      await startCall(p.a);
      await p.b.locator('.call-layer.phase-incoming').waitFor({ timeout: kWait });
      await p.a.clock.runFor(44000);
      assert.equal(await p.a.locator('.call-layer.phase-outgoing').count(), 1);
      await p.a.clock.runFor(1500);
      await p.a.locator('.toast', { hasText: "Bob doesn't answer" }).waitFor({ timeout: kWait });
      await p.b.locator('.toast', { hasText: 'Missed call from Alice' }).waitFor({ timeout: kWait });
      assert.deepEqual(await signals(p.a), ['ring', 'hangup']);
      assert.equal(await p.b.locator('.call-layer').count(), 0);
    } finally {
      await closePair(p);
    }
  });

  test('without the hangup the callee ends the ring at 50 s itself', async () => {
    const p = await openPair({ clock: true, drop: (from, args) => from === 'a' && args.kind === 'hangup' });
    try {
      await startCall(p.a);
      await p.b.locator('.call-layer.phase-incoming').waitFor({ timeout: kWait });
      await p.b.clock.runFor(49000);
      assert.equal(await p.b.locator('.call-layer.phase-incoming').count(), 1);
      await p.b.clock.runFor(1500);
      await p.b.locator('.toast', { hasText: 'Missed call from Alice' }).waitFor({ timeout: kWait });
      assert.deepEqual(await signals(p.b), [], 'a missed call sends nothing');
    } finally {
      await closePair(p);
    }
  });

  test("an ended call's connecting limit leaves the next call alone", async () => {
    // B answers, A never hears the accept: B sits in connecting. A hangs up
    // and calls again 20 s later, B answers again; when the first call's
    // 30 s limit comes due the second call is connecting, and must go on.
    const p = await openPair({ clock: true, drop: (from, args) => from === 'b' && args.kind === 'accept' });
    try {
      await startCall(p.a);
      await p.b.locator('.call-layer.phase-incoming').waitFor({ timeout: kWait });
      await p.b.locator('.call-btn.accept').click();
      await p.b.locator('.call-layer.phase-connecting').waitFor({ timeout: kWait });
      await p.a.locator('.call-btn.hangup').click();
      await p.b.locator('.call-layer').waitFor({ state: 'detached', timeout: kWait });
      await p.b.clock.runFor(20000);
      await startCall(p.a);
      await p.b.locator('.call-layer.phase-incoming').waitFor({ timeout: kWait });
      await p.b.locator('.call-btn.accept').click();
      await p.b.locator('.call-layer.phase-connecting').waitFor({ timeout: kWait });
      await p.b.clock.runFor(15000);
      assert.equal(await p.b.locator('.call-layer.phase-connecting').count(), 1, 'the new call goes on');
      assert.deepEqual((await signals(p.b)).filter((k) => k === 'hangup'), []);
      // Its own limit still ends it.
      await p.b.clock.runFor(16000);
      await p.b.locator('.toast', { hasText: 'Could not connect' }).waitFor({ timeout: kWait });
      assert.deepEqual((await signals(p.b)).filter((k) => k === 'hangup'), ['hangup']);
    } finally {
      await closePair(p);
    }
  });
});

describe('media', () => {
  test('a video call whose camera fails goes on as a voice call', async () => {
    const p = await openPair();
    try {
      await p.a.evaluate(() => {
        const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
        navigator.mediaDevices.getUserMedia = (c) => (c.video ? Promise.reject(new Error('no camera')) : real(c));
      });
      await startCall(p.a, { video: true });
      await p.b.locator('.call-layer.phase-incoming').waitFor({ timeout: kWait });
      assert.equal(await p.b.locator('.call-status').textContent(), 'Incoming video call');
      await p.b.locator('.call-btn.accept').click();
      await p.a.locator('.call-layer.phase-active').waitFor({ timeout: kWait });
      assert.equal(await p.a.locator('.call-btn.cam').getAttribute('title'), 'Turn camera on');
      assert.equal(await p.a.locator('.toast').count(), 0, 'silent');
    } finally {
      await closePair(p);
    }
  });

  test('a screen share stopped from outside sends the camera again, or nothing', async () => {
    const p = await openPair();
    try {
      await p.a.evaluate(() => {
        navigator.mediaDevices.getDisplayMedia = async () => {
          const canvas = document.createElement('canvas');
          canvas.width = 64;
          canvas.height = 48;
          canvas.getContext('2d').fillRect(0, 0, 64, 48);
          const stream = canvas.captureStream(5);
          window.__screenTrack = stream.getVideoTracks()[0];
          return stream;
        };
      });
      await startCall(p.a, { video: true });
      await p.b.locator('.call-layer.phase-incoming').waitFor({ timeout: kWait });
      await p.b.locator('.call-btn.accept').click();
      await p.a.locator('.call-layer.phase-active').waitFor({ timeout: kWait });
      for (const camera of [true, false]) {
        if (!camera) {
          await p.a.locator('.call-btn.cam').click();
          await p.a.locator('.call-btn.cam[title="Turn camera on"]').waitFor();
        }
        await p.a.locator('.call-btn.screen').click();
        await p.a.locator('.call-btn.screen.on').waitFor();
        await p.a.evaluate(() => window.__screenTrack.dispatchEvent(new Event('ended')));
        await p.a.locator('.call-btn.screen:not(.on)').waitFor();
        const media = (await calls(p.a, 'call_signal')).filter((c) => c.args.kind === 'media').map((c) => JSON.parse(c.args.data).video);
        assert.equal(media[media.length - 1], camera, `the last media signal tells whether a picture goes (camera ${camera})`);
        assert.equal(await p.a.locator('.call-local').count(), camera ? 1 : 0, 'the preview shows the camera or nothing');
      }
    } finally {
      await closePair(p);
    }
  });
});
