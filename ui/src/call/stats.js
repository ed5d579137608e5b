// One statistics line of a running call, from the peer connection's report:
// "stats sent=… recv=… level=… route=… mic=… audio=…".

function find(report, test) {
  let found = null;
  report.forEach((s) => { if (!found && test(s)) found = s; });
  return found;
}

const isAudio = (s) => s.kind === 'audio' || s.mediaType === 'audio';

/** The nominated, succeeded candidate pair as "host/udp -> host/udp"; "-" without one. */
function route(report) {
  const pair = find(report, (s) => s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded');
  if (!pair) return '-';
  const side = (id) => {
    const c = id ? report.get(id) : null;
    return c ? `${c.candidateType}/${c.protocol}` : '?';
  };
  return `${side(pair.localCandidateId)} -> ${side(pair.remoteCandidateId)}`;
}

/**
 * `mic`: the microphone track or null; `userMuted`: the user switched it off;
 * `audio`: the audio element or null; `route`: the route text (route() plus
 * what the mobile host adds).
 */
export function statsLine(report, { mic, userMuted, audio, route: routeText }) {
  const out = find(report, (s) => s.type === 'outbound-rtp' && isAudio(s));
  const inb = find(report, (s) => s.type === 'inbound-rtp' && isAudio(s));
  const sent = out && typeof out.bytesSent === 'number' ? out.bytesSent : 0;
  const recv = inb && typeof inb.bytesReceived === 'number' ? inb.bytesReceived : 0;
  const level = inb && typeof inb.audioLevel === 'number' ? inb.audioLevel.toFixed(3) : '-';
  const micText = mic ? `${mic.readyState}${userMuted ? ',off' : ''}${mic.muted ? ',muted' : ''}` : 'none';
  const audioText = audio ? (audio.paused ? 'paused' : 'playing') : 'none';
  return `stats sent=${sent} recv=${recv} level=${level} route=${routeText ?? route(report)} mic=${micText} audio=${audioText}`;
}

statsLine.route = route;
