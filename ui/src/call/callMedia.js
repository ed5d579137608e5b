// The media of one call at a time, carried out for the call machine: the
// peer connection, the microphone, camera and screen, the player of the
// other side's sound, the descriptions (each side waits for its ICE
// gathering, 3.5 s at most, and sends one complete description: no
// candidate travels on its own, which is what the other devices expect),
// the statistics lines and the mobile host's audio route. It answers the
// machine's effects and tells it what the media did, as events.
//
// Every function here works on one record `m`: what createCallMedia was
// given (the surroundings, the machine's dispatch and call, the toast, the
// translation, the page's player and remote picture) and the media it
// holds (peer connection, tracks, the remote stream, the statistics timer).
import { errorText, mobileHost } from '../bridge/index.js';
import { statsLine } from './stats.js';

const kIceGatheringMs = 3500;
const kStatsFirstMs = 2000;
const kStatsNextMs = 5000;

const kMicConstraints = { audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } };
const kCamConstraints = { video: { width: 640, height: 480 } };

export const hasMobileHost = () => mobileHost.hasHostOp('setCallAudio');

/**
 * `env()`: {clock, bridge}, read at each use; `dispatch(event)` tells the
 * machine; `current()` is the machine's call; `say(text)` shows a toast;
 * `t()` gives the translation function; `audio()` and `remoteVideo()` are
 * the page's player and remote picture, or null.
 */
export function createCallMedia({ env, dispatch, current, say, t, audio, remoteVideo }) {
  const m = {
    env, dispatch, current, say, t, audio, remoteVideo,
    pc: null, mic: null, cam: null, screen: null, remote: null, statsTimer: null, routeLogged: false,
  };
  return {
    perform: (effect, c) => perform(m, effect, c),
    end: () => end(m),
    keepRoute: () => keepRoute(m),
    toggleMic: () => toggleMic(m),
    toggleCam: () => toggleCam(m),
    toggleScreen: () => toggleScreen(m),
    toggleSpeaker: () => toggleSpeaker(m),
    remoteStream: () => remoteStream(m),
    /** The picture this page sends: the shared screen, else the camera, else null. */
    localTrack: () => m.screen || m.cam,
  };
}

// ---- small parts ----

const isCurrent = (m, c) => m.current()?.id === c.id;

function remoteStream(m) {
  if (!m.remote) m.remote = new MediaStream();
  return m.remote;
}

function diag(m, text) {
  const cur = m.current();
  const id = cur ? cur.id.slice(0, 8) : '-';
  Promise.resolve().then(() => m.env().bridge.callDiag(`${id} ${text}`)).catch(() => {});
}

function sendSignal(m, c, kind, data = {}) {
  return Promise.resolve().then(() => m.env().bridge.callSignal(c.group, c.peer, c.id, kind, JSON.stringify(data)));
}

/** The toast text of an ending: {text}, {key, vars}, or callFailed with a detail. */
function messageText(m, message) {
  if (!message) return null;
  if (message.text !== undefined) return message.text;
  if (message.key === 'callFailed' && message.vars?.detail !== undefined) return `${m.t()('callFailed')}: ${message.vars.detail}`;
  return m.t()(message.key, message.vars);
}

function stopTracks(m) {
  for (const track of m.mic ? m.mic.getTracks() : []) track.stop();
  if (m.cam) m.cam.stop();
  if (m.screen) m.screen.stop();
  m.mic = null;
  m.cam = null;
  m.screen = null;
}

function stopStats(m) {
  if (m.statsTimer !== null) m.env().clock.clearTimeout(m.statsTimer);
  m.statsTimer = null;
}

/** Closes the connection and every track, and gives the sound back. */
function end(m) {
  stopStats(m);
  const old = m.pc;
  m.pc = null;
  if (old) {
    try { old.close(); } catch { /* already closed */ }
  }
  stopTracks(m);
  m.remote = new MediaStream();
  mobileHost.setCallAudio(false, false);
  m.routeLogged = false;
}

// Playback starts inside the user's gesture, before any track arrives.
function unlockAudio(m) {
  if (hasMobileHost()) return;
  const player = m.audio();
  if (!player) return;
  player.srcObject = remoteStream(m);
  const played = player.play();
  if (played && typeof played.catch === 'function') played.catch((e) => diag(m, `audio unlock: ${errorText(e)}`));
}

const openMic = () => navigator.mediaDevices.getUserMedia(kMicConstraints);
const openCam = async () => (await navigator.mediaDevices.getUserMedia(kCamConstraints)).getVideoTracks()[0];
const micLabels = (stream) => stream.getAudioTracks().map((tr) => tr.label || 'mic').join(',');

function sendVideoTrack(m) {
  const list = m.pc ? m.pc.getTransceivers() : [];
  if (list[1]) list[1].sender.replaceTrack(m.screen || m.cam || null).catch(() => {});
}

function attachLocalTracks(m, conn) {
  const list = conn.getTransceivers();
  const track = m.mic ? m.mic.getAudioTracks()[0] || null : null;
  if (list[0]) {
    list[0].sender.replaceTrack(track).catch(() => {});
    list[0].direction = 'sendrecv';
  }
  if (list[1]) {
    list[1].sender.replaceTrack(m.screen || m.cam || null).catch(() => {});
    list[1].direction = 'sendrecv';
  }
}

function waitForIceGathering(m, conn) {
  return new Promise((resolve) => {
    if (conn.iceGatheringState === 'complete') {
      resolve();
      return;
    }
    let timer = null;
    const done = () => {
      conn.removeEventListener('icegatheringstatechange', onChange);
      m.env().clock.clearTimeout(timer);
      resolve();
    };
    const onChange = () => { if (conn.iceGatheringState === 'complete') done(); };
    conn.addEventListener('icegatheringstatechange', onChange);
    timer = m.env().clock.setTimeout(done, kIceGatheringMs);
  });
}

/** Tells the mobile host to route the call's sound, as the speaker switch says. */
function keepRoute(m) {
  const cur = m.current();
  if (!cur || !hasMobileHost()) return;
  const route = mobileHost.setCallAudio(true, cur.speaker);
  if (route && !m.routeLogged) {
    m.routeLogged = true;
    diag(m, `audio route ${route}`);
  }
}

function startStatsLoop(m, conn) {
  const live = () => m.pc === conn && conn.connectionState !== 'closed';
  const sample = async () => {
    m.statsTimer = null;
    if (!live()) return;
    try {
      const report = await conn.getStats();
      const cur = m.current();
      const track = m.mic ? m.mic.getAudioTracks()[0] : null;
      let route = statsLine.route(report);
      if (route !== '-' && hasMobileHost()) {
        const out = mobileHost.setCallAudio(true, cur ? cur.speaker : false);
        if (out) route += ` out=${out}`;
      }
      diag(m, statsLine(report, { mic: track, userMuted: cur ? cur.muted : false, audio: m.audio(), route }));
    } catch (e) {
      diag(m, `stats error ${errorText(e)}`);
    }
    if (live()) m.statsTimer = m.env().clock.setTimeout(sample, kStatsNextMs);
  };
  stopStats(m);
  m.statsTimer = m.env().clock.setTimeout(sample, kStatsFirstMs);
}

// ---- the connection ----

/** The other side's tracks: to the player, to the remote picture, and whether a picture shows. */
function takeTrack(m, c, conn, track) {
  const stream = remoteStream(m);
  stream.addTrack(track);
  diag(m, `remote ${track.kind} track (muted=${track.muted})`);
  const player = m.audio();
  if (player) {
    player.srcObject = hasMobileHost() ? new MediaStream(stream.getTracks()) : stream;
    const played = player.play();
    if (played && typeof played.catch === 'function') played.catch((err) => diag(m, `audio play: ${errorText(err)}`));
  }
  const video = m.remoteVideo();
  if (video) video.srcObject = stream;
  if (track.kind === 'video') {
    const shown = (on) => { if (m.pc === conn) m.dispatch({ type: 'patch', callId: c.id, fields: { remoteVideo: on } }); };
    track.addEventListener('unmute', () => shown(true));
    track.addEventListener('mute', () => shown(false));
    if (!track.muted) shown(true);
  }
}

async function createPeerConnection(m, c) {
  let servers = [];
  try {
    const answer = await m.env().bridge.callIceServers();
    if (Array.isArray(answer)) servers = answer;
  } catch {
    servers = [];
  }
  const conn = new RTCPeerConnection({ iceServers: servers });
  m.pc = conn;
  const mine = () => m.pc === conn;
  conn.ontrack = (e) => { if (mine()) takeTrack(m, c, conn, e.track); };
  conn.oniceconnectionstatechange = () => {
    if (mine()) diag(m, `ice ${conn.iceConnectionState}`);
  };
  conn.onconnectionstatechange = () => {
    if (!mine()) return;
    diag(m, `connection ${conn.connectionState}`);
    m.dispatch({ type: 'connection', callId: c.id, state: conn.connectionState });
  };
  return conn;
}

// Opens the microphone and, for a video call, the camera for call `c`,
// logging "<step>, mic ok: …" or "<step>, mic error: …", then tells the
// machine. A call that ended meanwhile gets back what was opened; a camera
// that cannot be opened is no failure: the call goes on as a voice call.
async function openLocalMedia(m, c, step) {
  let stream;
  try {
    stream = await openMic();
  } catch (e) {
    diag(m, `${step}, mic error: ${errorText(e)}`);
    m.dispatch({ type: 'media', callId: c.id, error: errorText(e) });
    return;
  }
  if (!isCurrent(m, c)) {
    for (const track of stream.getTracks()) track.stop();
    return;
  }
  m.mic = stream;
  diag(m, `${step}, mic ok: ${micLabels(stream)}`);
  if (c.video) {
    try {
      const track = await openCam();
      if (!isCurrent(m, c)) {
        track.stop();
        return;
      }
      m.cam = track;
      m.dispatch({ type: 'patch', callId: c.id, fields: { camOn: true } });
    } catch {
      // Without a camera the call goes on as a voice call.
    }
  }
  m.dispatch({ type: 'media', callId: c.id });
}

// A step of the descriptions: its failure ends the call as failed.
function step(m, c, fn) {
  Promise.resolve().then(fn).catch((e) => m.dispatch({ type: 'failed', callId: c.id, error: errorText(e) }));
}
const stillOurs = (m, c, conn) => isCurrent(m, c) && m.pc === conn;

function makeOffer(m, c) {
  step(m, c, async () => {
    const conn = await createPeerConnection(m, c);
    if (!stillOurs(m, c, conn)) return;
    conn.addTransceiver('audio', { direction: 'sendrecv' });
    conn.addTransceiver('video', { direction: 'sendrecv' });
    attachLocalTracks(m, conn);
    await conn.setLocalDescription(await conn.createOffer());
    await waitForIceGathering(m, conn);
    if (!stillOurs(m, c, conn)) return;
    await sendSignal(m, c, 'offer', { sdp: conn.localDescription.sdp });
  });
}

function takeOffer(m, c, sdp) {
  step(m, c, async () => {
    const conn = m.pc;
    if (!conn || conn.remoteDescription) return;
    await conn.setRemoteDescription({ type: 'offer', sdp });
    attachLocalTracks(m, conn);
    await conn.setLocalDescription(await conn.createAnswer());
    await waitForIceGathering(m, conn);
    if (!stillOurs(m, c, conn)) return;
    await sendSignal(m, c, 'answer', { sdp: conn.localDescription.sdp });
  });
}

function takeAnswer(m, c, sdp) {
  step(m, c, async () => {
    const conn = m.pc;
    if (!conn || conn.signalingState !== 'have-local-offer') return;
    await conn.setRemoteDescription({ type: 'answer', sdp });
  });
}

// ---- the machine's effects ----

function send(m, c, effect) {
  const sent = sendSignal(m, c, effect.kind, effect.data);
  if (effect.report) {
    sent.then(() => m.dispatch({ type: 'sent', callId: c.id, kind: effect.kind }),
      (e) => m.dispatch({ type: 'unsent', callId: c.id, kind: effect.kind, error: errorText(e) }));
  } else {
    sent.catch(() => {});
  }
}

/** Carries out one effect of the machine for call `c`. */
function perform(m, effect, c) {
  switch (effect.type) {
    case 'unlock-audio':
      unlockAudio(m);
      break;
    case 'open-media':
      openLocalMedia(m, c, effect.step);
      break;
    case 'send':
      send(m, c, effect);
      break;
    case 'busy':
      Promise.resolve().then(() => m.env().bridge.callSignal(effect.group, effect.peer, effect.callId, 'busy', '{}')).catch(() => {});
      break;
    case 'ring-tone':
      Promise.resolve().then(() => m.env().bridge.playSound('ring', effect.volume)).catch(() => {});
      break;
    case 'mobile-audio':
      keepRoute(m);
      break;
    case 'connect':
      createPeerConnection(m, c).then(() => m.dispatch({ type: 'connection-made', callId: c.id }),
        (e) => m.dispatch({ type: 'no-connection', callId: c.id, error: errorText(e) }));
      break;
    case 'offer':
      makeOffer(m, c);
      break;
    case 'take-offer':
      takeOffer(m, c, effect.sdp);
      break;
    case 'take-answer':
      takeAnswer(m, c, effect.sdp);
      break;
    case 'stats':
      if (m.pc) startStatsLoop(m, m.pc);
      break;
    case 'end': {
      end(m);
      const text = messageText(m, effect.message);
      if (text) m.say(text);
      break;
    }
    default:
      break;
  }
}

// ---- the buttons ----

const patch = (m, c, fields) => m.dispatch({ type: 'patch', callId: c.id, fields });

function toggleMic(m) {
  const cur = m.current();
  if (!cur) return;
  for (const track of m.mic ? m.mic.getAudioTracks() : []) track.enabled = cur.muted;
  patch(m, cur, { muted: !cur.muted });
}

async function toggleCam(m) {
  const cur = m.current();
  if (!cur) return;
  if (cur.camOn) {
    if (m.cam) m.cam.stop();
    m.cam = null;
    if (!m.screen) sendVideoTrack(m);
    patch(m, cur, { camOn: false });
    return;
  }
  try {
    const track = await openCam();
    if (!isCurrent(m, cur)) { track.stop(); return; }
    m.cam = track;
    if (!m.screen) sendVideoTrack(m);
    patch(m, cur, { camOn: true });
  } catch (e) {
    m.say(m.t()('callNoCam', { err: errorText(e) }));
  }
}

async function toggleScreen(m) {
  const cur = m.current();
  if (!cur) return;
  if (cur.screenOn) {
    if (m.screen) m.screen.stop();
    m.screen = null;
    sendVideoTrack(m);
    patch(m, cur, { screenOn: false });
    return;
  }
  try {
    const stream = await navigator.mediaDevices.getDisplayMedia({ video: true });
    const track = stream.getVideoTracks()[0];
    if (!isCurrent(m, cur)) { track.stop(); return; }
    m.screen = track;
    // Stopped from outside the page: back to the camera, or no picture.
    track.addEventListener('ended', () => {
      if (m.screen !== track) return;
      m.screen = null;
      sendVideoTrack(m);
      patch(m, cur, { screenOn: false });
    });
    sendVideoTrack(m);
    patch(m, cur, { screenOn: true });
  } catch (e) {
    m.say(m.t()('callNoScreen', { err: errorText(e) }));
  }
}

function toggleSpeaker(m) {
  const cur = m.current();
  if (!cur) return;
  patch(m, cur, { speaker: !cur.speaker });
  mobileHost.setCallAudio(true, !cur.speaker);
}
