// The call's plain rules: the duration, the statistics line and the call
// machine's phases, signals and timers.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { formatCallDuration } from '../../src/call/duration.js';
import { statsLine } from '../../src/call/stats.js';
import { createCallRunner } from '../../src/call/callMachine.js';
import { fakeClock } from '../support/fake-clock.js';

test('call durations read minutes without a leading zero and two-digit seconds', () => {
  const cases = [
    { ms: 0, want: '0:00' },
    { ms: 999, want: '0:00', why: 'whole seconds only' },
    { ms: 59_999, want: '0:59' },
    { ms: 60_000, want: '1:00' },
    { ms: (75 * 60 + 3) * 1000, want: '75:03', why: 'minutes are not folded into hours' },
    { ms: -5, want: '0:00', why: 'a clock that stepped back' },
  ];
  for (const c of cases) assert.equal(formatCallDuration(c.ms), c.want, c.why ?? String(c.ms));
});

test('a stats line reads the audio reports, the nominated route, the microphone and the player', () => {
  const report = (items) => new Map(items.map((s) => [s.id, s]));
  const full = report([
    { id: 'o', type: 'outbound-rtp', kind: 'video', bytesSent: 999 },
    { id: 'o2', type: 'outbound-rtp', kind: 'audio', bytesSent: 1200 },
    { id: 'i', type: 'inbound-rtp', kind: 'audio', bytesReceived: 800, audioLevel: 0.01234 },
    { id: 'p0', type: 'candidate-pair', nominated: false, state: 'succeeded', localCandidateId: 'l', remoteCandidateId: 'r' },
    { id: 'p1', type: 'candidate-pair', nominated: true, state: 'succeeded', localCandidateId: 'l', remoteCandidateId: 'x' },
    { id: 'l', type: 'local-candidate', candidateType: 'host', protocol: 'udp' },
  ]);
  const cases = [
    {
      report: full, mic: { readyState: 'live', muted: false }, userMuted: true, audio: { paused: false },
      want: 'stats sent=1200 recv=800 level=0.012 route=host/udp -> ? mic=live,off audio=playing',
      why: 'video reports skipped, an unknown candidate as ?',
    },
    {
      report: report([]), mic: null, userMuted: false, audio: null,
      want: 'stats sent=0 recv=0 level=- route=- mic=none audio=none', why: 'nothing yet',
    },
    {
      report: report([]), mic: { readyState: 'ended', muted: true }, userMuted: false, audio: { paused: true },
      want: 'stats sent=0 recv=0 level=- route=- mic=ended,muted audio=paused', why: 'a muted track, a paused player',
    },
  ];
  for (const c of cases) assert.equal(statsLine(c.report, c), c.want, c.why);
});

// The call machine, driven through its runner on a fake clock: each row is
// a list of steps (an event, or a wait of some milliseconds) and what the
// call and the effects carried out must be at the end. Effects are written
// short: "send:ring", "tone:25", "end:callNoAnswer", "open-media".
describe('the call machine', () => {
  const ring = (extra = {}) => ({ type: 'ring', callId: 'c1', group: 'g', from: 'peer', fromName: 'Bob', video: false, ...extra });
  const signal = (kind, extra = {}) => ({ type: 'signal', callId: 'c1', from: 'peer', kind, data: {}, ...extra });
  const place = { type: 'place', id: 'c1', group: 'g', peer: 'peer', peerName: 'Bob', video: false };
  const short = (e) => {
    if (e.type === 'send') return `send:${e.kind}`;
    if (e.type === 'ring-tone') return `tone:${e.volume}`;
    if (e.type === 'end') return `end:${e.message?.key ?? e.message?.text ?? ''}`;
    if (e.type === 'busy') return `busy:${e.callId}`;
    return e.type;
  };
  async function run(steps) {
    const clock = fakeClock();
    const done = [];
    const runner = createCallRunner({
      clock: { now: clock.now, setTimeout: clock.timers.setTimeout, clearTimeout: clock.timers.clearTimeout },
      perform: (e) => done.push(short(e)),
    });
    for (const s of steps) {
      if (typeof s === 'number') await clock.advance(s);
      else runner.dispatch(s);
    }
    return { call: runner.call, done, pending: clock.pending() };
  }
  const outgoing = [place, { type: 'media', callId: 'c1' }, { type: 'sent', callId: 'c1', kind: 'ring' }];
  const incoming = [ring()];
  const answered = [...incoming, { type: 'answer' }, { type: 'media', callId: 'c1' }, { type: 'connection-made', callId: 'c1' }];
  const connected = { type: 'connection', callId: 'c1', state: 'connected' };

  const cases = [
    {
      steps: outgoing, phase: 'outgoing',
      done: ['unlock-audio', 'open-media', 'send:ring', 'tone:25'],
      why: 'a call rings only once the ring is out, softly for the caller',
    },
    {
      steps: [...outgoing, 9000], phase: 'outgoing',
      done: ['unlock-audio', 'open-media', 'send:ring', 'tone:25', 'tone:25', 'tone:25', 'tone:25'],
      why: 'the ring tone repeats every 3 s',
    },
    {
      steps: [...outgoing, 44999], phase: 'outgoing', why: 'still calling just before 45 s',
    },
    {
      steps: [...outgoing, 45000], phase: null, last: ['send:hangup', 'end:callNoAnswer'], pending: 0,
      why: 'the caller gives up at 45 s and says so to the other side',
    },
    {
      steps: [place, { type: 'media', callId: 'c1', error: 'denied' }], phase: null, last: ['end:callNoMic'],
      why: 'no microphone: the call ends before any ring is sent',
    },
    {
      steps: [place, { type: 'media', callId: 'c1' }, { type: 'unsent', callId: 'c1', kind: 'ring', error: 'участник не найден' }],
      phase: null, last: ['end:участник не найден'], why: 'a ring that cannot be sent ends the call with the native error',
    },
    {
      steps: [...incoming, 50000], phase: null, last: ['end:callMissed'], pending: 0,
      why: 'an unanswered ring ends itself at 50 s without a signal',
    },
    {
      steps: [...incoming, ring({ callId: 'c2', from: 'other' })], phase: 'incoming', last: ['busy:c2'],
      why: 'another ring while ringing gets busy',
    },
    {
      steps: [...incoming, ring()], phase: 'incoming', done: ['tone:80'], why: 'the same ring again is ignored',
    },
    {
      steps: [...incoming, signal('hangup', { from: 'stranger' }), signal('decline', { callId: 'c9' })], phase: 'incoming',
      done: ['tone:80'], why: 'signals from another device or of another call are dropped',
    },
    {
      steps: [...outgoing, signal('offer', { data: { sdp: 'x' } }), signal('answer')], phase: 'outgoing',
      last: ['take-answer'], why: 'an offer to the caller is dropped; an answer only reaches the media, which checks its state',
    },
    {
      steps: [...outgoing, signal('accept')], phase: 'connecting', last: ['mobile-audio', 'offer'],
      why: 'accept turns the caller to connecting and makes the offer',
    },
    {
      steps: [...outgoing, signal('accept'), 29999, signal('accept')], phase: 'connecting', last: ['mobile-audio', 'offer'],
      why: 'a second accept while connecting does nothing',
    },
    {
      steps: [...outgoing, signal('accept'), 30000], phase: null, last: ['send:hangup', 'end:callFailed'],
      why: 'no connection within 30 s of the accept fails the call',
    },
    {
      steps: [...answered], phase: 'connecting', last: ['connect', 'send:accept'],
      why: 'the callee accepts only once its peer connection exists',
    },
    {
      steps: [...incoming, { type: 'answer' }, { type: 'media', callId: 'c1' }, { type: 'no-connection', callId: 'c1', error: 'x' }],
      phase: null, last: ['send:decline', 'end:callFailed'], why: 'a callee without a peer connection declines and says why',
    },
    {
      steps: [...answered, signal('offer', { data: { sdp: 'v=0' } })], phase: 'connecting', last: ['take-offer'],
      why: 'the offer reaches the callee while connecting',
    },
    {
      steps: [...answered, connected, 31000], phase: 'active', last: ['stats', 'mobile-audio', 'send:media'],
      why: 'once connected the connecting limit no longer ends the call',
    },
    {
      steps: [...answered, connected, { type: 'connection', callId: 'c1', state: 'disconnected' }, 9000, connected, 5000],
      phase: 'active', why: 'a connection back within the 10 s grace keeps the call',
    },
    {
      steps: [...answered, connected, { type: 'connection', callId: 'c1', state: 'disconnected' }, 10000],
      phase: null, last: ['send:hangup', 'end:callFailed'], why: 'a connection lost for 10 s fails the call',
    },
    {
      steps: [...answered, connected, { type: 'patch', callId: 'c1', fields: { camOn: true } }, { type: 'patch', callId: 'c1', fields: { muted: true } }],
      phase: 'active', last: ['send:media'], why: 'a picture turned on while active is told once; the mute is not',
    },
    {
      steps: [...outgoing, signal('accept'), { type: 'hangup' }, 5000, { ...place, id: 'c2' }, { type: 'media', callId: 'c2' },
        { type: 'sent', callId: 'c2', kind: 'ring' }, 26000],
      phase: 'outgoing', why: "an ended call's connecting limit leaves the next call alone",
    },
    {
      steps: [...outgoing, signal('busy')], phase: null, last: ['end:callBusy'], pending: 0, why: 'busy ends the call and its timers',
    },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const got = await run(c.steps);
      assert.equal(got.call?.phase ?? null, c.phase);
      if (c.done) assert.deepEqual(got.done, c.done);
      if (c.last) assert.deepEqual(got.done.slice(-c.last.length), c.last, got.done.join(' '));
      if (c.pending !== undefined) assert.equal(got.pending, c.pending, 'timers left');
    });
  }

  test('the call becomes active once, at the time of its first connection', async () => {
    const got = await run([...answered, 2000, connected, 1000, { type: 'connection', callId: 'c1', state: 'disconnected' }, 1000, connected]);
    assert.equal(got.call.startedAt, fakeClock().now() + 2000);
  });
});
