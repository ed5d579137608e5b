// The media of one call at a time, carried out for the call machine: the
// peer connection, the microphone, camera and screen, the player of the
// other side's sound, the descriptions (each side waits for its ICE
// gathering, 3.5 s at most, and sends one complete description: no
// candidate travels on its own, which is what the other devices expect),
// the statistics lines and the mobile host's audio route. It answers the
// machine's effects and tells it what the media did, as events.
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
 * `t(key, vars)` translates; `audio()` and `remoteVideo()` are the page's
 * player and remote picture, or null.
 */
export function createCallMedia({ env, dispatch, current, say, t, audio, remoteVideo }) {
  let pc = null;
  let mic = null;
  let cam = null;
  let screen = null;
  let remote = null;
  let statsTimer = null;
  let routeLogged = false;

  const isCurrent = (c) => current()?.id === c.id;
  const remoteStream = () => {
    if (!remote) remote = new MediaStream();
    return remote;
  };

  const diag = (text) => {
    const cur = current();
    const id = cur ? cur.id.slice(0, 8) : '-';
    Promise.resolve().then(() => env().bridge.callDiag(`${id} ${text}`)).catch(() => {});
  };

  const sendSignal = (c, kind, data = {}) =>
    Promise.resolve().then(() => env().bridge.callSignal(c.group, c.peer, c.id, kind, JSON.stringify(data)));

  /** The toast text of an ending: {text}, {key, vars}, or callFailed with a detail. */
  const messageText = (m) => {
    if (!m) return null;
    if (m.text !== undefined) return m.text;
    if (m.key === 'callFailed' && m.vars?.detail !== undefined) return `${t()('callFailed')}: ${m.vars.detail}`;
    return t()(m.key, m.vars);
  };

  const stopTracks = () => {
    for (const track of mic ? mic.getTracks() : []) track.stop();
    if (cam) cam.stop();
    if (screen) screen.stop();
    mic = null;
    cam = null;
    screen = null;
  };

  const stopStats = () => {
    if (statsTimer !== null) env().clock.clearTimeout(statsTimer);
    statsTimer = null;
  };

  function end() {
    stopStats();
    const old = pc;
    pc = null;
    if (old) {
      try { old.close(); } catch { /* already closed */ }
    }
    stopTracks();
    remote = new MediaStream();
    mobileHost.setCallAudio(false, false);
    routeLogged = false;
  }

  // Playback starts inside the user's gesture, before any track arrives.
  function unlockAudio() {
    if (hasMobileHost()) return;
    const player = audio();
    if (!player) return;
    player.srcObject = remoteStream();
    const played = player.play();
    if (played && typeof played.catch === 'function') played.catch((e) => diag(`audio unlock: ${errorText(e)}`));
  }

  const openMic = () => navigator.mediaDevices.getUserMedia(kMicConstraints);
  const openCam = async () => (await navigator.mediaDevices.getUserMedia(kCamConstraints)).getVideoTracks()[0];
  const micLabels = (stream) => stream.getAudioTracks().map((tr) => tr.label || 'mic').join(',');

  const sendVideoTrack = () => {
    const list = pc ? pc.getTransceivers() : [];
    if (list[1]) list[1].sender.replaceTrack(screen || cam || null).catch(() => {});
  };

  const attachLocalTracks = (conn) => {
    const list = conn.getTransceivers();
    const track = mic ? mic.getAudioTracks()[0] || null : null;
    if (list[0]) {
      list[0].sender.replaceTrack(track).catch(() => {});
      list[0].direction = 'sendrecv';
    }
    if (list[1]) {
      list[1].sender.replaceTrack(screen || cam || null).catch(() => {});
      list[1].direction = 'sendrecv';
    }
  };

  const waitForIceGathering = (conn) => new Promise((resolve) => {
    if (conn.iceGatheringState === 'complete') {
      resolve();
      return;
    }
    let timer = null;
    const done = () => {
      conn.removeEventListener('icegatheringstatechange', onChange);
      env().clock.clearTimeout(timer);
      resolve();
    };
    const onChange = () => { if (conn.iceGatheringState === 'complete') done(); };
    conn.addEventListener('icegatheringstatechange', onChange);
    timer = env().clock.setTimeout(done, kIceGatheringMs);
  });

  /** Tells the mobile host to route the call's sound, as the speaker switch says. */
  function keepRoute() {
    const cur = current();
    if (!cur || !hasMobileHost()) return;
    const route = mobileHost.setCallAudio(true, cur.speaker);
    if (route && !routeLogged) {
      routeLogged = true;
      diag(`audio route ${route}`);
    }
  }

  function startStatsLoop(conn) {
    const live = () => pc === conn && conn.connectionState !== 'closed';
    const sample = async () => {
      statsTimer = null;
      if (!live()) return;
      try {
        const report = await conn.getStats();
        const cur = current();
        const track = mic ? mic.getAudioTracks()[0] : null;
        let route = statsLine.route(report);
        if (route !== '-' && hasMobileHost()) {
          const out = mobileHost.setCallAudio(true, cur ? cur.speaker : false);
          if (out) route += ` out=${out}`;
        }
        diag(statsLine(report, { mic: track, userMuted: cur ? cur.muted : false, audio: audio(), route }));
      } catch (e) {
        diag(`stats error ${errorText(e)}`);
      }
      if (live()) statsTimer = env().clock.setTimeout(sample, kStatsNextMs);
    };
    stopStats();
    statsTimer = env().clock.setTimeout(sample, kStatsFirstMs);
  }

  async function createPeerConnection(c) {
    let servers = [];
    try {
      const answer = await env().bridge.callIceServers();
      if (Array.isArray(answer)) servers = answer;
    } catch {
      servers = [];
    }
    const conn = new RTCPeerConnection({ iceServers: servers });
    pc = conn;
    const mine = () => pc === conn;
    conn.ontrack = (e) => {
      if (!mine()) return;
      const track = e.track;
      const stream = remoteStream();
      stream.addTrack(track);
      diag(`remote ${track.kind} track (muted=${track.muted})`);
      const player = audio();
      if (player) {
        player.srcObject = hasMobileHost() ? new MediaStream(stream.getTracks()) : stream;
        const played = player.play();
        if (played && typeof played.catch === 'function') played.catch((err) => diag(`audio play: ${errorText(err)}`));
      }
      const video = remoteVideo();
      if (video) video.srcObject = stream;
      if (track.kind === 'video') {
        const shown = (on) => { if (mine()) dispatch({ type: 'patch', callId: c.id, fields: { remoteVideo: on } }); };
        track.addEventListener('unmute', () => shown(true));
        track.addEventListener('mute', () => shown(false));
        if (!track.muted) shown(true);
      }
    };
    conn.oniceconnectionstatechange = () => {
      if (mine()) diag(`ice ${conn.iceConnectionState}`);
    };
    conn.onconnectionstatechange = () => {
      if (!mine()) return;
      diag(`connection ${conn.connectionState}`);
      dispatch({ type: 'connection', callId: c.id, state: conn.connectionState });
    };
    return conn;
  }

  // Opens the microphone and, for a video call, the camera for call `c`,
  // logging "<step>, mic ok: …" or "<step>, mic error: …", then tells the
  // machine. A call that ended meanwhile gets back what was opened; a
  // camera that cannot be opened is no failure: the call goes on as a voice
  // call.
  async function openLocalMedia(c, step) {
    let stream;
    try {
      stream = await openMic();
    } catch (e) {
      diag(`${step}, mic error: ${errorText(e)}`);
      dispatch({ type: 'media', callId: c.id, error: errorText(e) });
      return;
    }
    if (!isCurrent(c)) {
      for (const track of stream.getTracks()) track.stop();
      return;
    }
    mic = stream;
    diag(`${step}, mic ok: ${micLabels(stream)}`);
    if (c.video) {
      try {
        const track = await openCam();
        if (!isCurrent(c)) {
          track.stop();
          return;
        }
        cam = track;
        dispatch({ type: 'patch', callId: c.id, fields: { camOn: true } });
      } catch {
        // Without a camera the call goes on as a voice call.
      }
    }
    dispatch({ type: 'media', callId: c.id });
  }

  // A step of the descriptions: its failure ends the call as failed.
  const step = (c, fn) => {
    Promise.resolve().then(fn).catch((e) => dispatch({ type: 'failed', callId: c.id, error: errorText(e) }));
  };
  const stillOurs = (c, conn) => isCurrent(c) && pc === conn;

  const makeOffer = (c) => step(c, async () => {
    const conn = await createPeerConnection(c);
    if (!stillOurs(c, conn)) return;
    conn.addTransceiver('audio', { direction: 'sendrecv' });
    conn.addTransceiver('video', { direction: 'sendrecv' });
    attachLocalTracks(conn);
    await conn.setLocalDescription(await conn.createOffer());
    await waitForIceGathering(conn);
    if (!stillOurs(c, conn)) return;
    await sendSignal(c, 'offer', { sdp: conn.localDescription.sdp });
  });

  const takeOffer = (c, sdp) => step(c, async () => {
    const conn = pc;
    if (!conn || conn.remoteDescription) return;
    await conn.setRemoteDescription({ type: 'offer', sdp });
    attachLocalTracks(conn);
    await conn.setLocalDescription(await conn.createAnswer());
    await waitForIceGathering(conn);
    if (!stillOurs(c, conn)) return;
    await sendSignal(c, 'answer', { sdp: conn.localDescription.sdp });
  });

  const takeAnswer = (c, sdp) => step(c, async () => {
    const conn = pc;
    if (!conn || conn.signalingState !== 'have-local-offer') return;
    await conn.setRemoteDescription({ type: 'answer', sdp });
  });

  /** Carries out one effect of the machine for call `c`. */
  function perform(effect, c) {
    switch (effect.type) {
      case 'unlock-audio':
        unlockAudio();
        break;
      case 'open-media':
        openLocalMedia(c, effect.step);
        break;
      case 'send': {
        const sent = sendSignal(c, effect.kind, effect.data);
        if (effect.report) {
          sent.then(() => dispatch({ type: 'sent', callId: c.id, kind: effect.kind }),
            (e) => dispatch({ type: 'unsent', callId: c.id, kind: effect.kind, error: errorText(e) }));
        } else {
          sent.catch(() => {});
        }
        break;
      }
      case 'busy':
        Promise.resolve().then(() => env().bridge.callSignal(effect.group, effect.peer, effect.callId, 'busy', '{}')).catch(() => {});
        break;
      case 'ring-tone':
        Promise.resolve().then(() => env().bridge.playSound('ring', effect.volume)).catch(() => {});
        break;
      case 'mobile-audio':
        keepRoute();
        break;
      case 'connect':
        createPeerConnection(c).then(() => dispatch({ type: 'connection-made', callId: c.id }),
          (e) => dispatch({ type: 'no-connection', callId: c.id, error: errorText(e) }));
        break;
      case 'offer':
        makeOffer(c);
        break;
      case 'take-offer':
        takeOffer(c, effect.sdp);
        break;
      case 'take-answer':
        takeAnswer(c, effect.sdp);
        break;
      case 'stats':
        if (pc) startStatsLoop(pc);
        break;
      case 'end': {
        end();
        const text = messageText(effect.message);
        if (text) say(text);
        break;
      }
      default:
        break;
    }
  }

  const patch = (c, fields) => dispatch({ type: 'patch', callId: c.id, fields });

  function toggleMic() {
    const cur = current();
    if (!cur) return;
    for (const track of mic ? mic.getAudioTracks() : []) track.enabled = cur.muted;
    patch(cur, { muted: !cur.muted });
  }

  async function toggleCam() {
    const cur = current();
    if (!cur) return;
    if (cur.camOn) {
      if (cam) cam.stop();
      cam = null;
      if (!screen) sendVideoTrack();
      patch(cur, { camOn: false });
      return;
    }
    try {
      const track = await openCam();
      if (!isCurrent(cur)) { track.stop(); return; }
      cam = track;
      if (!screen) sendVideoTrack();
      patch(cur, { camOn: true });
    } catch (e) {
      say(t()('callNoCam', { err: errorText(e) }));
    }
  }

  async function toggleScreen() {
    const cur = current();
    if (!cur) return;
    if (cur.screenOn) {
      if (screen) screen.stop();
      screen = null;
      sendVideoTrack();
      patch(cur, { screenOn: false });
      return;
    }
    try {
      const stream = await navigator.mediaDevices.getDisplayMedia({ video: true });
      const track = stream.getVideoTracks()[0];
      if (!isCurrent(cur)) { track.stop(); return; }
      screen = track;
      // Stopped from outside the page: back to the camera, or no picture.
      track.addEventListener('ended', () => {
        if (screen !== track) return;
        screen = null;
        sendVideoTrack();
        patch(cur, { screenOn: false });
      });
      sendVideoTrack();
      patch(cur, { screenOn: true });
    } catch (e) {
      say(t()('callNoScreen', { err: errorText(e) }));
    }
  }

  function toggleSpeaker() {
    const cur = current();
    if (!cur) return;
    patch(cur, { speaker: !cur.speaker });
    mobileHost.setCallAudio(true, !cur.speaker);
  }

  return {
    perform,
    end,
    keepRoute,
    toggleMic,
    toggleCam,
    toggleScreen,
    toggleSpeaker,
    remoteStream,
    /** The picture this page sends: the shared screen, else the camera, else null. */
    localTrack: () => screen || cam,
  };
}
