import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatCallDuration } from '../../src/call/duration.js';
import { statsLine } from '../../src/call/stats.js';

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
