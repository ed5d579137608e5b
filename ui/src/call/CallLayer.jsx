// The call layer: at most one voice or video call with one member device of
// one group. Media run in this page (peer connection, microphone, camera,
// display capture); the native side only carries the signals, sealed, to the
// one device called and hands those of the other side back as "call-signal".
//
// Each side waits for its ICE gathering (3.5 s at most) and sends one
// complete description: no candidate travels on its own, which is what the
// other devices expect.
//
// Every timer belongs to the call (and, where it watches a connection, to
// the peer connection) that started it and does nothing once that call or
// connection is no longer the current one; ending a call clears them all.
// Signals are taken only in their phase and role: accept while calling,
// offer on the callee while connecting without a remote description, answer
// on the caller with its offer out; anything else is dropped.
import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { NativeBridge, errorText, PAGE_EVENTS, mobileHost } from '../bridge/index.js';
import { useI18n, Avatar } from '../i18n/index.js';
import { Icon } from '../widgets/index.js';
import { formatCallDuration } from './duration.js';
import { statsLine } from './stats.js';

export { formatCallDuration };

const kRingRepeatMs = 3000;
const kGiveUpMs = 45000;
const kMissedMs = 50000;
const kIceGatheringMs = 3500;
const kConnectingLimitMs = 30000;
const kGraceMs = 10000;
const kStatsFirstMs = 2000;
const kStatsNextMs = 5000;
const kMobileAudioMs = 1500;

const kMicConstraints = { audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } };
const kCamConstraints = { video: { width: 640, height: 480 } };

const defaultClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (id) => window.clearTimeout(id),
};

const defaultUuid = () => crypto.randomUUID();

function parseData(text) {
  try {
    const v = JSON.parse(text || '');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

function hasMobileHost() {
  return mobileHost.hasHostOp('setCallAudio');
}

/**
 * The call layer. `onMessage` shows a toast; `clock` ({now, setTimeout,
 * clearTimeout}) and `uuid` may be replaced (tests); `bridge` is the native
 * bridge.
 */
export function CallLayer({ onMessage, clock = defaultClock, uuid = defaultUuid, bridge = NativeBridge }) {
  const { t } = useI18n();
  const [call, setCallState] = useState(null);
  const [, tick] = useReducer((n) => n + 1, 0);

  // Latest values for timers and handlers that fire late.
  const callRef = useRef(null);
  const tRef = useRef(t);
  tRef.current = t;
  const toastRef = useRef(onMessage);
  toastRef.current = onMessage;
  const env = useRef({ clock, uuid, bridge });
  env.current = { clock, uuid, bridge };

  const pcRef = useRef(null);
  const micRef = useRef(null);
  const camRef = useRef(null);
  const screenRef = useRef(null);
  const remoteRef = useRef(null);
  // {id, call, pc, group}: group "call" for ring repeats, give-up and missed.
  const timersRef = useRef(new Set());
  const audioRef = useRef(null);
  const remoteVideoRef = useRef(null);
  const localVideoRef = useRef(null);
  const routeLogged = useRef(false);

  const remoteStream = () => {
    if (!remoteRef.current) remoteRef.current = new MediaStream();
    return remoteRef.current;
  };

  const setCall = useCallback((next) => {
    const value = typeof next === 'function' ? next(callRef.current) : next;
    callRef.current = value;
    setCallState(value);
  }, []);

  const patchCall = useCallback((id, patch) => {
    setCall((cur) => (cur && cur.id === id ? { ...cur, ...patch } : cur));
  }, [setCall]);

  const diag = useCallback((text) => {
    const id = callRef.current ? callRef.current.id.slice(0, 8) : '-';
    Promise.resolve().then(() => env.current.bridge.callDiag(`${id} ${text}`)).catch(() => {});
  }, []);

  // A timer of the current call: it does nothing unless its call (and its
  // peer connection, when given) is still the current one.
  const later = useCallback((ms, fn, { group = 'call', pc } = {}) => {
    const owner = callRef.current ? callRef.current.id : null;
    const entry = { group, id: 0 };
    entry.id = env.current.clock.setTimeout(() => {
      timersRef.current.delete(entry);
      if (!callRef.current || callRef.current.id !== owner) return;
      if (pc !== undefined && pcRef.current !== pc) return;
      fn();
    }, ms);
    timersRef.current.add(entry);
    return entry;
  }, []);

  const cancel = useCallback((entry) => {
    if (!entry) return;
    env.current.clock.clearTimeout(entry.id);
    timersRef.current.delete(entry);
  }, []);

  const clearTimers = useCallback((group) => {
    for (const entry of [...timersRef.current]) {
      if (group === undefined || entry.group === group) cancel(entry);
    }
  }, [cancel]);

  const sendSignal = useCallback((c, kind, data = {}) =>
    Promise.resolve().then(() => env.current.bridge.callSignal(c.group, c.peer, c.id, kind, JSON.stringify(data))), []);

  const ringTone = useCallback((volume) => {
    const play = () => {
      Promise.resolve().then(() => env.current.bridge.playSound('ring', volume)).catch(() => {});
    };
    play();
    const again = () => {
      play();
      later(kRingRepeatMs, again);
    };
    later(kRingRepeatMs, again);
  }, [later]);

  const stopTracks = () => {
    for (const track of micRef.current ? micRef.current.getTracks() : []) track.stop();
    if (camRef.current) camRef.current.stop();
    if (screenRef.current) screenRef.current.stop();
    micRef.current = null;
    camRef.current = null;
    screenRef.current = null;
  };

  const endCall = useCallback((message) => {
    clearTimers();
    const pc = pcRef.current;
    pcRef.current = null;
    if (pc) {
      try { pc.close(); } catch { /* already closed */ }
    }
    stopTracks();
    remoteRef.current = new MediaStream();
    mobileHost.setCallAudio(false, false);
    routeLogged.current = false;
    setCall(null);
    if (message) toastRef.current?.(message);
  }, [clearTimers, setCall]);

  const hangUp = useCallback((message) => {
    const cur = callRef.current;
    if (cur) sendSignal(cur, 'hangup').catch(() => {});
    endCall(message || tRef.current('callEnded'));
  }, [endCall, sendSignal]);

  const unlockAudio = useCallback(() => {
    if (hasMobileHost()) return;
    const audio = audioRef.current;
    if (!audio) return;
    audio.srcObject = remoteStream();
    const played = audio.play();
    if (played && typeof played.catch === 'function') played.catch((e) => diag(`audio unlock: ${errorText(e)}`));
  }, [diag]);

  const openMic = () => navigator.mediaDevices.getUserMedia(kMicConstraints);
  const openCam = async () => (await navigator.mediaDevices.getUserMedia(kCamConstraints)).getVideoTracks()[0];

  const micLabels = (stream) => stream.getAudioTracks().map((tr) => tr.label || 'mic').join(',');

  const videoSender = () => {
    const pc = pcRef.current;
    const list = pc ? pc.getTransceivers() : [];
    return list[1] ? list[1].sender : null;
  };
  const sendVideoTrack = () => {
    const sender = videoSender();
    if (sender) sender.replaceTrack(screenRef.current || camRef.current || null).catch(() => {});
  };

  const attachLocalTracks = (pc) => {
    const list = pc.getTransceivers();
    const mic = micRef.current ? micRef.current.getAudioTracks()[0] || null : null;
    if (list[0]) {
      list[0].sender.replaceTrack(mic).catch(() => {});
      list[0].direction = 'sendrecv';
    }
    if (list[1]) {
      list[1].sender.replaceTrack(screenRef.current || camRef.current || null).catch(() => {});
      list[1].direction = 'sendrecv';
    }
  };

  const waitForIceGathering = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') {
      resolve();
      return;
    }
    let timer = null;
    const done = () => {
      pc.removeEventListener('icegatheringstatechange', onChange);
      env.current.clock.clearTimeout(timer);
      resolve();
    };
    const onChange = () => { if (pc.iceGatheringState === 'complete') done(); };
    pc.addEventListener('icegatheringstatechange', onChange);
    timer = env.current.clock.setTimeout(done, kIceGatheringMs);
  });

  const mobileAudio = useCallback(() => {
    const cur = callRef.current;
    if (!cur || !hasMobileHost()) return;
    const route = mobileHost.setCallAudio(true, cur.speaker);
    if (route && !routeLogged.current) {
      routeLogged.current = true;
      diag(`audio route ${route}`);
    }
  }, [diag]);

  const startStatsLoop = useCallback((pc) => {
    const sample = async () => {
      if (pcRef.current !== pc || pc.connectionState === 'closed') return;
      try {
        const report = await pc.getStats();
        const cur = callRef.current;
        const mic = micRef.current ? micRef.current.getAudioTracks()[0] : null;
        let route = statsLine.route(report);
        if (route !== '-' && hasMobileHost()) {
          const out = mobileHost.setCallAudio(true, cur ? cur.speaker : false);
          if (out) route += ` out=${out}`;
        }
        diag(statsLine(report, { mic, userMuted: cur ? cur.muted : false, audio: audioRef.current, route }));
      } catch (e) {
        diag(`stats error ${errorText(e)}`);
      }
      if (pcRef.current === pc && pc.connectionState !== 'closed') later(kStatsNextMs, sample, { group: 'stats', pc });
    };
    later(kStatsFirstMs, sample, { group: 'stats', pc });
  }, [diag, later]);

  const enterConnecting = useCallback((id) => {
    patchCall(id, { phase: 'connecting' });
    mobileAudio();
    later(kConnectingLimitMs, () => {
      if (callRef.current.phase === 'connecting') hangUp(tRef.current('callFailed'));
    }, { group: 'connecting' });
  }, [hangUp, later, mobileAudio, patchCall]);

  const createPeerConnection = useCallback(async () => {
    let servers = [];
    try {
      const answer = await env.current.bridge.callIceServers();
      if (Array.isArray(answer)) servers = answer;
    } catch {
      servers = [];
    }
    const pc = new RTCPeerConnection({ iceServers: servers });
    pcRef.current = pc;
    let grace = null;
    pc.ontrack = (e) => {
      if (pcRef.current !== pc) return;
      const track = e.track;
      const stream = remoteStream();
      stream.addTrack(track);
      diag(`remote ${track.kind} track (muted=${track.muted})`);
      const audio = audioRef.current;
      if (audio) {
        audio.srcObject = hasMobileHost() ? new MediaStream(stream.getTracks()) : stream;
        const played = audio.play();
        if (played && typeof played.catch === 'function') played.catch((err) => diag(`audio play: ${errorText(err)}`));
      }
      if (remoteVideoRef.current) remoteVideoRef.current.srcObject = stream;
      if (track.kind === 'video') {
        const id = callRef.current ? callRef.current.id : null;
        track.addEventListener('unmute', () => { if (pcRef.current === pc) patchCall(id, { remoteVideo: true }); });
        track.addEventListener('mute', () => { if (pcRef.current === pc) patchCall(id, { remoteVideo: false }); });
        if (!track.muted) patchCall(id, { remoteVideo: true });
      }
    };
    pc.oniceconnectionstatechange = () => {
      if (pcRef.current === pc) diag(`ice ${pc.iceConnectionState}`);
    };
    pc.onconnectionstatechange = () => {
      if (pcRef.current !== pc) return;
      const state = pc.connectionState;
      diag(`connection ${state}`);
      if (state === 'connected') {
        startStatsLoop(pc);
        cancel(grace);
        grace = null;
        clearTimers('call');
        const cur = callRef.current;
        if (cur) patchCall(cur.id, { phase: 'active', startedAt: cur.startedAt ?? env.current.clock.now() });
        mobileAudio();
      } else if (state === 'failed') {
        hangUp(tRef.current('callFailed'));
      } else if (state === 'disconnected') {
        cancel(grace);
        grace = later(kGraceMs, () => {
          if (pc.connectionState !== 'connected') hangUp(tRef.current('callFailed'));
        }, { group: 'grace', pc });
      }
    };
    return pc;
  }, [cancel, clearTimers, diag, hangUp, later, mobileAudio, patchCall, startStatsLoop]);

  // Opens the microphone and, for a video call, the camera for call `c`,
  // logging "<step>, mic ok: …" or "<step>, mic error: …". Answers true when
  // the call goes on, {error} when the microphone failed, and false when the
  // call ended meanwhile (what was opened is closed again). A camera that
  // cannot be opened is no failure: the call goes on as a voice call.
  const openLocalMedia = useCallback(async (c, step) => {
    const current = () => callRef.current && callRef.current.id === c.id;
    let mic;
    try {
      mic = await openMic();
    } catch (e) {
      diag(`${step}, mic error: ${errorText(e)}`);
      return { error: errorText(e) };
    }
    if (!current()) {
      for (const track of mic.getTracks()) track.stop();
      return false;
    }
    micRef.current = mic;
    diag(`${step}, mic ok: ${micLabels(mic)}`);
    if (!c.video) return true;
    try {
      const cam = await openCam();
      if (!current()) {
        cam.stop();
        return false;
      }
      camRef.current = cam;
      patchCall(c.id, { camOn: true });
    } catch {
      // Without a camera the call goes on as a voice call.
    }
    return true;
  }, [diag, patchCall]);

  const placeCall = useCallback(async ({ group, peer, peerName, video }) => {
    if (callRef.current) return;
    const c = {
      id: env.current.uuid(), group, peer, peerName: String(peerName ?? ''), phase: 'outgoing', video: video === true,
      muted: false, camOn: false, screenOn: false, remoteVideo: false, speaker: video === true, startedAt: null,
      caller: true,
    };
    setCall(c);
    unlockAudio();
    const current = () => callRef.current && callRef.current.id === c.id;
    const opened = await openLocalMedia(c, 'outgoing call');
    if (opened !== true) {
      if (opened && current()) endCall(tRef.current('callNoMic', { err: opened.error }));
      return;
    }
    try {
      await sendSignal(c, 'ring', { video: c.video });
    } catch (e) {
      if (current()) endCall(errorText(e));
      return;
    }
    if (!current()) return;
    ringTone(25);
    later(kGiveUpMs, () => {
      if (callRef.current.phase === 'outgoing') hangUp(tRef.current('callNoAnswer', { name: c.peerName }));
    });
  }, [endCall, hangUp, later, openLocalMedia, ringTone, sendSignal, setCall, unlockAudio]);

  const answerCall = useCallback(async () => {
    const c = callRef.current;
    if (!c || c.phase !== 'incoming') return;
    clearTimers('call');
    enterConnecting(c.id);
    unlockAudio();
    const current = () => callRef.current && callRef.current.id === c.id;
    const opened = await openLocalMedia(c, 'answered');
    if (opened !== true) {
      if (opened) {
        sendSignal(c, 'decline').catch(() => {});
        if (current()) endCall(tRef.current('callNoMic', { err: opened.error }));
      }
      return;
    }
    try {
      await createPeerConnection();
    } catch (e) {
      // No connection can be made here: the caller must not wait for it.
      sendSignal(c, 'decline').catch(() => {});
      if (current()) endCall(`${tRef.current('callFailed')}: ${errorText(e)}`);
      return;
    }
    if (!current()) return;
    try {
      await sendSignal(c, 'accept');
    } catch (e) {
      if (current()) endCall(errorText(e));
    }
  }, [clearTimers, createPeerConnection, endCall, enterConnecting, openLocalMedia, sendSignal, unlockAudio]);

  const declineCall = useCallback(() => {
    const c = callRef.current;
    if (!c) return;
    sendSignal(c, 'decline').catch(() => {});
    endCall();
  }, [endCall, sendSignal]);

  const onSignal = useCallback(async (ev) => {
    if (!ev || typeof ev !== 'object') return;
    const kind = String(ev.kind ?? '');
    const callId = String(ev.call_id ?? '');
    const from = String(ev.from ?? '');
    const data = parseData(ev.data);
    const cur = callRef.current;
    if (kind === 'ring') {
      if (cur) {
        if (cur.id !== callId) {
          Promise.resolve().then(() => env.current.bridge.callSignal(ev.group, from, callId, 'busy', '{}')).catch(() => {});
        }
        return;
      }
      const name = String(ev.from_name ?? '');
      const video = data.video === true;
      setCall({
        id: callId, group: String(ev.group ?? ''), peer: from, peerName: name, phase: 'incoming', video,
        muted: false, camOn: false, screenOn: false, remoteVideo: false, speaker: video, startedAt: null, caller: false,
      });
      ringTone(80);
      later(kMissedMs, () => {
        if (callRef.current.phase === 'incoming') endCall(tRef.current('callMissed', { name }));
      });
      return;
    }
    if (!cur || cur.id !== callId || cur.peer !== from) return;
    const current = () => callRef.current && callRef.current.id === cur.id;
    const name = cur.peerName;
    try {
      switch (kind) {
        case 'accept': {
          if (cur.phase !== 'outgoing') return;
          clearTimers('call');
          enterConnecting(cur.id);
          const pc = await createPeerConnection();
          if (!current() || pcRef.current !== pc) return;
          pc.addTransceiver('audio', { direction: 'sendrecv' });
          pc.addTransceiver('video', { direction: 'sendrecv' });
          attachLocalTracks(pc);
          await pc.setLocalDescription(await pc.createOffer());
          await waitForIceGathering(pc);
          if (!current() || pcRef.current !== pc) return;
          await sendSignal(cur, 'offer', { sdp: pc.localDescription.sdp });
          break;
        }
        case 'offer': {
          const pc = pcRef.current;
          if (!pc || cur.caller || cur.phase !== 'connecting' || pc.remoteDescription) return;
          await pc.setRemoteDescription({ type: 'offer', sdp: String(data.sdp ?? '') });
          attachLocalTracks(pc);
          await pc.setLocalDescription(await pc.createAnswer());
          await waitForIceGathering(pc);
          if (!current() || pcRef.current !== pc) return;
          await sendSignal(cur, 'answer', { sdp: pc.localDescription.sdp });
          break;
        }
        case 'answer': {
          const pc = pcRef.current;
          if (!pc || !cur.caller || pc.signalingState !== 'have-local-offer') return;
          await pc.setRemoteDescription({ type: 'answer', sdp: String(data.sdp ?? '') });
          break;
        }
        case 'media':
          patchCall(cur.id, { remoteVideo: data.video === true });
          break;
        case 'decline':
          endCall(tRef.current('callDeclined', { name }));
          break;
        case 'busy':
          endCall(tRef.current('callBusy', { name }));
          break;
        case 'hangup':
          endCall(tRef.current(cur.phase === 'incoming' ? 'callMissed' : 'callEnded', { name }));
          break;
        default:
          break;
      }
    } catch (e) {
      if (current()) hangUp(`${tRef.current('callFailed')}: ${errorText(e)}`);
    }
  }, [clearTimers, createPeerConnection, endCall, enterConnecting, hangUp, later, patchCall, ringTone, sendSignal, setCall]);

  // Native signals and the in-page events, for the layer's whole life.
  const onSignalRef = useRef(onSignal);
  onSignalRef.current = onSignal;
  const placeRef = useRef(placeCall);
  placeRef.current = placeCall;
  useEffect(() => {
    const sub = Promise.resolve().then(() => env.current.bridge.onCallSignal((ev) => onSignalRef.current(ev)));
    const onPage = (e) => onSignalRef.current(e.detail);
    const onStart = (e) => {
      const d = e.detail || {};
      placeRef.current({ group: d.group, peer: d.peer, peerName: d.peerName, video: d.video === true });
    };
    window.addEventListener(PAGE_EVENTS.callSignal, onPage);
    window.addEventListener(PAGE_EVENTS.startCall, onStart);
    return () => {
      window.removeEventListener(PAGE_EVENTS.callSignal, onPage);
      window.removeEventListener(PAGE_EVENTS.startCall, onStart);
      sub.then((off) => { if (typeof off === 'function') off(); }, () => {});
    };
  }, []);

  // The mobile host's answer or decline while the phone rings.
  const answerRef = useRef(answerCall);
  answerRef.current = answerCall;
  const declineRef = useRef(declineCall);
  declineRef.current = declineCall;
  const phase = call ? call.phase : null;
  useEffect(() => {
    if (phase !== 'incoming') return undefined;
    const take = () => {
      const action = mobileHost.takeCallAction();
      if (action === 'answer') answerRef.current();
      if (action === 'decline') {
        declineRef.current();
        mobileHost.toBack();
      }
    };
    take();
    window.addEventListener(PAGE_EVENTS.callAction, take);
    return () => window.removeEventListener(PAGE_EVENTS.callAction, take);
  }, [phase]);

  // The media signal whenever the picture changes while the call is active.
  const camOn = call ? call.camOn : false;
  const screenOn = call ? call.screenOn : false;
  useEffect(() => {
    const cur = callRef.current;
    if (!cur || cur.phase !== 'active') return;
    sendSignal(cur, 'media', { video: cur.camOn || cur.screenOn }).catch(() => {});
  }, [phase, camOn, screenOn, sendSignal]);

  // The duration line and the mobile audio route while the call runs.
  useEffect(() => {
    if (phase !== 'active' && phase !== 'connecting') return undefined;
    const timers = [];
    const every = (ms, fn) => {
      const step = () => { fn(); timers[0] = env.current.clock.setTimeout(step, ms); };
      timers[0] = env.current.clock.setTimeout(step, ms);
    };
    if (phase === 'active') every(1000, tick);
    const mobile = [];
    if (hasMobileHost()) {
      const step = () => { mobileAudio(); mobile[0] = env.current.clock.setTimeout(step, kMobileAudioMs); };
      mobile[0] = env.current.clock.setTimeout(step, kMobileAudioMs);
    }
    return () => {
      env.current.clock.clearTimeout(timers[0]);
      env.current.clock.clearTimeout(mobile[0]);
    };
  }, [phase, mobileAudio]);

  // The local preview and the remote picture.
  const remoteVideo = call ? call.remoteVideo : false;
  useEffect(() => {
    const el = localVideoRef.current;
    if (!el) return;
    const track = screenRef.current || camRef.current;
    el.srcObject = track ? new MediaStream([track]) : null;
  }, [camOn, screenOn, phase, remoteVideo]);
  useEffect(() => {
    if (remoteVideoRef.current) remoteVideoRef.current.srcObject = remoteStream();
  }, [remoteVideo, phase]);

  // Ending the page ends the call's media too.
  useEffect(() => () => {
    clearTimers();
    if (pcRef.current) pcRef.current.close();
    stopTracks();
  }, [clearTimers]);

  const toggleMic = () => {
    const cur = callRef.current;
    if (!cur) return;
    for (const track of micRef.current ? micRef.current.getAudioTracks() : []) track.enabled = cur.muted;
    patchCall(cur.id, { muted: !cur.muted });
  };

  const toggleCam = async () => {
    const cur = callRef.current;
    if (!cur) return;
    if (cur.camOn) {
      if (camRef.current) camRef.current.stop();
      camRef.current = null;
      if (!screenRef.current) sendVideoTrack();
      patchCall(cur.id, { camOn: false });
      return;
    }
    try {
      const cam = await openCam();
      if (!callRef.current || callRef.current.id !== cur.id) { cam.stop(); return; }
      camRef.current = cam;
      if (!screenRef.current) sendVideoTrack();
      patchCall(cur.id, { camOn: true });
    } catch (e) {
      toastRef.current?.(tRef.current('callNoCam', { err: errorText(e) }));
    }
  };

  const toggleScreen = async () => {
    const cur = callRef.current;
    if (!cur) return;
    if (cur.screenOn) {
      if (screenRef.current) screenRef.current.stop();
      screenRef.current = null;
      sendVideoTrack();
      patchCall(cur.id, { screenOn: false });
      return;
    }
    try {
      const stream = await navigator.mediaDevices.getDisplayMedia({ video: true });
      const track = stream.getVideoTracks()[0];
      if (!callRef.current || callRef.current.id !== cur.id) { track.stop(); return; }
      screenRef.current = track;
      // Stopped from outside the page: back to the camera, or no picture.
      track.addEventListener('ended', () => {
        if (screenRef.current !== track) return;
        screenRef.current = null;
        sendVideoTrack();
        patchCall(cur.id, { screenOn: false });
      });
      sendVideoTrack();
      patchCall(cur.id, { screenOn: true });
    } catch (e) {
      toastRef.current?.(tRef.current('callNoScreen', { err: errorText(e) }));
    }
  };

  const toggleSpeaker = () => {
    const cur = callRef.current;
    if (!cur) return;
    patchCall(cur.id, { speaker: !cur.speaker });
    mobileHost.setCallAudio(true, !cur.speaker);
  };

  // The player stays in one place of the tree for the layer's whole life:
  // the playback started inside the user's gesture must not be lost to a
  // remount when the overlay appears.
  const audio = <audio key="call-audio" ref={audioRef} autoPlay playsInline />;
  if (!call) return <>{audio}</>;

  const big = call.phase === 'active' && (call.remoteVideo || call.camOn || call.screenOn);
  const ringing = call.phase === 'incoming' || call.phase === 'outgoing';
  let status;
  if (call.phase === 'incoming') status = t(call.video ? 'callIncomingVideo' : 'callIncoming');
  else if (call.phase === 'outgoing') status = t('callCalling');
  else if (call.phase === 'connecting') status = t('callConnecting');
  else status = formatCallDuration(clock.now() - (call.startedAt ?? clock.now()));
  const mobileSpeaker = typeof document !== 'undefined'
    && document.documentElement.classList.contains('mobile') && hasMobileHost();
  const canShare = typeof navigator !== 'undefined' && navigator.mediaDevices
    && typeof navigator.mediaDevices.getDisplayMedia === 'function';

  return (
    <>
    {audio}
    <div className={`call-layer${big ? ' big' : ''} phase-${call.phase}`}>
      {big ? (
        <div className="call-stage">
          {call.remoteVideo
            ? <video ref={remoteVideoRef} className="call-remote" autoPlay playsInline muted />
            : <Avatar id={call.peer} label={call.peerName} size={96} />}
          {call.camOn || call.screenOn
            ? <video ref={localVideoRef} className={`call-local${call.screenOn ? ' screen' : ''}`} autoPlay playsInline muted />
            : null}
        </div>
      ) : null}
      <div className="call-card">
        <div className={`call-avatar${ringing ? ' ringing' : ''}`}>
          <Avatar id={call.peer} label={call.peerName} size={44} />
        </div>
        <div className="grow call-info">
          <div className="ellipsis call-name">{call.peerName}</div>
          <div className="muted small call-status">{status}</div>
        </div>
        <div className="call-actions">
          {call.phase === 'incoming' ? (
            <>
              <button type="button" className="call-btn decline" title={t('callDecline')} onClick={declineCall}>
                <Icon name="hangup" />
              </button>
              <button type="button" className="call-btn accept" title={t('callAccept')} onClick={answerCall}>
                <Icon name={call.video ? 'video' : 'phone'} />
              </button>
            </>
          ) : (
            <>
              <button type="button" className={`call-btn mic${call.muted ? ' off' : ''}`}
                title={t(call.muted ? 'callUnmute' : 'callMute')} onClick={toggleMic}>
                <Icon name={call.muted ? 'micOff' : 'mic'} />
              </button>
              {mobileSpeaker ? (
                <button type="button" className={`call-btn speaker${call.speaker ? ' on' : ''}`}
                  title={t(call.speaker ? 'callSpeakerOff' : 'callSpeakerOn')} onClick={toggleSpeaker}>
                  <Icon name="speaker" />
                </button>
              ) : null}
              <button type="button" className={`call-btn cam${call.camOn ? ' on' : ''}`}
                title={t(call.camOn ? 'callCamOff' : 'callCamOn')} onClick={toggleCam}>
                <Icon name={call.camOn ? 'video' : 'videoOff'} />
              </button>
              {call.phase === 'active' && canShare ? (
                <button type="button" className={`call-btn screen${call.screenOn ? ' on' : ''}`}
                  title={t(call.screenOn ? 'callScreenStop' : 'callScreen')} onClick={toggleScreen}>
                  <Icon name="screen" />
                </button>
              ) : null}
              <button type="button" className="call-btn decline hangup" title={t('callHangup')} onClick={() => hangUp()}>
                <Icon name="hangup" />
              </button>
            </>
          )}
        </div>
      </div>
    </div>
    </>
  );
}
