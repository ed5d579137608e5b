// The call layer: at most one voice or video call with one member device of
// one group. Media run in this page; the native side only carries the
// signals, sealed, to the one device called and hands those of the other
// side back as "call-signal". The call's phases, the signals it takes and
// its timers are the machine of callMachine.js, its media callMedia.js; this
// file joins them to the page's events and draws the call.
import { useEffect, useReducer, useRef, useState } from 'react';
import { NativeBridge, PAGE_EVENTS, mobileHost } from '../bridge/index.js';
import { useI18n } from '../i18n/index.js';
import { Icon, Avatar } from '../widgets/index.js';
import { createCallMedia, hasMobileHost } from './callMedia.js';
import { createCallRunner } from './callMachine.js';
import { formatCallDuration } from './duration.js';

const kMobileAudioMs = 1500;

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

/** A "call-signal" payload as the machine's event, or null. */
export function signalEvent(ev) {
  if (!ev || typeof ev !== 'object') return null;
  const data = parseData(ev.data);
  const base = { callId: String(ev.call_id ?? ''), from: String(ev.from ?? '') };
  const kind = String(ev.kind ?? '');
  if (kind === 'ring') {
    return { type: 'ring', ...base, group: String(ev.group ?? ''), fromName: String(ev.from_name ?? ''), video: data.video === true };
  }
  return { type: 'signal', ...base, kind, data };
}

/**
 * The machine and the media of the layer, made once: `props()` gives the
 * latest {clock, uuid, bridge, t, onMessage}; `setCall` draws each change.
 */
function useCall(props, setCall, elements) {
  const made = useRef(null);
  if (made.current === null) {
    const env = () => props.current;
    const clock = {
      now: () => env().clock.now(),
      setTimeout: (fn, ms) => env().clock.setTimeout(fn, ms),
      clearTimeout: (id) => env().clock.clearTimeout(id),
    };
    let runner = null;
    const media = createCallMedia({
      env,
      dispatch: (event) => runner.dispatch(event),
      current: () => runner.call,
      say: (text) => env().onMessage?.(text),
      t: () => env().t,
      audio: () => elements.audio.current,
      remoteVideo: () => elements.remoteVideo.current,
    });
    runner = createCallRunner({ clock, perform: media.perform, onChange: setCall });
    made.current = { runner, media };
  }
  return made.current;
}

/**
 * The call layer. `onMessage` shows a toast; `clock` ({now, setTimeout,
 * clearTimeout}) and `uuid` may be replaced (tests); `bridge` is the native
 * bridge.
 */
export function CallLayer({ onMessage, clock = defaultClock, uuid = defaultUuid, bridge = NativeBridge }) {
  const { t } = useI18n();
  const [call, setCall] = useState(null);
  const [, tick] = useReducer((n) => n + 1, 0);
  const props = useRef(null);
  props.current = { clock, uuid, bridge, t, onMessage };
  const audioRef = useRef(null);
  const remoteVideoRef = useRef(null);
  const localVideoRef = useRef(null);
  const { runner, media } = useCall(props, setCall, { audio: audioRef, remoteVideo: remoteVideoRef });
  const dispatch = runner.dispatch;

  // Native signals and the in-page events, for the layer's whole life.
  useEffect(() => {
    const onSignal = (ev) => {
      const event = signalEvent(ev);
      if (event) dispatch(event);
    };
    const sub = Promise.resolve().then(() => props.current.bridge.onCallSignal(onSignal));
    const onPage = (e) => onSignal(e.detail);
    const onStart = (e) => {
      const d = e.detail || {};
      if (runner.call) return;
      dispatch({ type: 'place', id: props.current.uuid(), group: d.group, peer: d.peer, peerName: d.peerName, video: d.video === true });
    };
    window.addEventListener(PAGE_EVENTS.callSignal, onPage);
    window.addEventListener(PAGE_EVENTS.startCall, onStart);
    return () => {
      window.removeEventListener(PAGE_EVENTS.callSignal, onPage);
      window.removeEventListener(PAGE_EVENTS.startCall, onStart);
      sub.then((off) => { if (typeof off === 'function') off(); }, () => {});
    };
  }, [runner, dispatch]);

  // The mobile host's answer or decline while the phone rings.
  const phase = call ? call.phase : null;
  useEffect(() => {
    if (phase !== 'incoming') return undefined;
    const take = () => {
      const action = mobileHost.takeCallAction();
      if (action === 'answer') dispatch({ type: 'answer' });
      if (action === 'decline') {
        dispatch({ type: 'decline' });
        mobileHost.toBack();
      }
    };
    take();
    window.addEventListener(PAGE_EVENTS.callAction, take);
    return () => window.removeEventListener(PAGE_EVENTS.callAction, take);
  }, [phase, dispatch]);

  // The duration line and the mobile audio route while the call runs.
  useEffect(() => {
    if (phase !== 'active' && phase !== 'connecting') return undefined;
    const timers = [];
    const every = (i, ms, fn) => {
      const step = () => { fn(); timers[i] = props.current.clock.setTimeout(step, ms); };
      timers[i] = props.current.clock.setTimeout(step, ms);
    };
    if (phase === 'active') every(0, 1000, tick);
    if (hasMobileHost()) every(1, kMobileAudioMs, media.keepRoute);
    return () => {
      for (const id of timers) props.current.clock.clearTimeout(id);
    };
  }, [phase, media]);

  // The local preview and the remote picture.
  const camOn = call ? call.camOn : false;
  const screenOn = call ? call.screenOn : false;
  const remoteVideo = call ? call.remoteVideo : false;
  useEffect(() => {
    const el = localVideoRef.current;
    if (!el) return;
    const track = media.localTrack();
    el.srcObject = track ? new MediaStream([track]) : null;
  }, [camOn, screenOn, phase, remoteVideo, media]);
  useEffect(() => {
    if (remoteVideoRef.current) remoteVideoRef.current.srcObject = media.remoteStream();
  }, [remoteVideo, phase, media]);

  // Ending the page ends the call's media too.
  useEffect(() => () => {
    runner.dispose();
    media.end();
  }, [runner, media]);

  const answerCall = () => dispatch({ type: 'answer' });
  const declineCall = () => dispatch({ type: 'decline' });
  const hangUp = () => dispatch({ type: 'hangup' });
  const { toggleMic, toggleCam, toggleScreen, toggleSpeaker } = media;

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
