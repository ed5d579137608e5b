// The rules of one call as a plain state machine: its phases, which signal
// it takes in which phase and role, and its timers. It knows no media and no
// clock of its own: `callStep` turns the call and one event into the next
// call and a list of effects (send a signal, open the microphone, make the
// peer connection, start or cancel a timer, end with a message), and the
// runner below keeps the call, runs the timers on an injected clock and
// hands every other effect to the media glue, which reports back as events.
//
// A timer belongs to the call that started it: the runner drops it when
// that call is gone. Signals count only from the peer of the current call,
// in their phase and role: accept while calling, offer on the callee while
// connecting, answer on the caller; anything else is dropped.

export const kRingRepeatMs = 3000;
export const kGiveUpMs = 45000;
export const kMissedMs = 50000;
export const kConnectingLimitMs = 30000;
export const kGraceMs = 10000;

/** The ring tone's volume: soft for the caller, loud for the one called. */
export const kRingVolume = Object.freeze({ caller: 25, callee: 80 });

/** The fields of the call that the page's own toggles change. */
const kPatchable = ['muted', 'camOn', 'screenOn', 'remoteVideo', 'speaker'];

function newCall(fields) {
  return {
    muted: false, camOn: false, screenOn: false, remoteVideo: false, speaker: fields.video, startedAt: null,
    connection: 'new', ...fields,
  };
}

const msg = (key, vars) => ({ key, vars });
const timer = (name, ms) => ({ type: 'timer', name, ms });
const cancel = (...names) => ({ type: 'cancel', names });
const send = (kind, data = {}, report = false) => ({ type: 'send', kind, data, report });
const ended = (message, ...before) => ({ call: null, effects: [...before, cancel(), { type: 'end', message }] });
const hangUp = (message) => ended(message, send('hangup'));
const failed = (detail) => msg('callFailed', detail === undefined ? undefined : { detail });
const videoOn = (call) => call.camOn || call.screenOn;

/**
 * One step. `call` is the current call or null; `event` one of:
 *   {type: 'place', id, group, peer, peerName, video}    the user starts a call
 *   {type: 'ring', callId, group, from, fromName, video}  a ring from another device
 *   {type: 'signal', kind, callId, from, data}           any other signal
 *   {type: 'answer' | 'decline'}                         the user's buttons while ringing
 *   {type: 'hangup'}                                     the user ends the call
 *   {type: 'media', callId, error?}                       the microphone opened, or why not
 *   {type: 'sent', callId, kind} / {type: 'unsent', callId, kind, error}   a reported signal
 *   {type: 'connection-made', callId} / {type: 'no-connection', callId, error}   the callee's peer connection
 *   {type: 'failed', callId, error}                      a step of the offer or answer failed
 *   {type: 'connection', callId, state}                  the peer connection's state
 *   {type: 'patch', callId, fields}                      the toggles' results
 *   {type: 'timer', name, callId}                        a timer of this call ran out
 * `now` is the clock's time. Answers {call, effects}.
 */
export function callStep(call, event, now) {
  const same = { call, effects: [] };
  const ours = call !== null && event.callId === call.id;
  switch (event.type) {
    case 'place': {
      if (call) return same;
      const next = newCall({
        id: event.id, group: event.group, peer: event.peer, peerName: String(event.peerName ?? ''), phase: 'outgoing',
        video: event.video === true, caller: true,
      });
      return { call: next, effects: [{ type: 'unlock-audio' }, { type: 'open-media', step: 'outgoing call' }] };
    }
    case 'ring': {
      if (call) {
        return call.id === event.callId ? same
          : { call, effects: [{ type: 'busy', group: event.group, peer: event.from, callId: event.callId }] };
      }
      const next = newCall({
        id: event.callId, group: event.group, peer: event.from, peerName: String(event.fromName ?? ''), phase: 'incoming',
        video: event.video === true, caller: false,
      });
      return {
        call: next,
        effects: [{ type: 'ring-tone', volume: kRingVolume.callee }, timer('ring', kRingRepeatMs), timer('missed', kMissedMs)],
      };
    }
    case 'answer': {
      if (!call || call.phase !== 'incoming') return same;
      return {
        call: { ...call, phase: 'connecting' },
        effects: [
          cancel('ring', 'missed'), { type: 'mobile-audio' }, timer('connecting', kConnectingLimitMs),
          { type: 'unlock-audio' }, { type: 'open-media', step: 'answered' },
        ],
      };
    }
    case 'decline':
      return call ? ended(undefined, send('decline')) : same;
    case 'hangup':
      return call ? hangUp(event.message ?? msg('callEnded')) : same;
    case 'media': {
      if (!ours) return same;
      if (event.error !== undefined) {
        const noMic = msg('callNoMic', { err: event.error });
        return call.caller ? ended(noMic) : ended(noMic, send('decline'));
      }
      if (call.caller && call.phase === 'outgoing') return { call, effects: [send('ring', { video: call.video }, true)] };
      if (!call.caller && call.phase === 'connecting') return { call, effects: [{ type: 'connect' }] };
      return same;
    }
    case 'connection-made':
      return ours ? { call, effects: [send('accept', {}, true)] } : same;
    case 'no-connection':
      // No connection can be made here: the caller must not wait for it.
      return ours ? ended(failed(event.error), send('decline')) : same;
    case 'sent':
      if (!ours || event.kind !== 'ring' || call.phase !== 'outgoing') return same;
      return {
        call,
        effects: [{ type: 'ring-tone', volume: kRingVolume.caller }, timer('ring', kRingRepeatMs), timer('give-up', kGiveUpMs)],
      };
    case 'unsent':
      return ours ? ended({ text: event.error }) : same;
    case 'failed':
      return ours ? hangUp(failed(event.error)) : same;
    case 'signal':
      return ours && call.peer === event.from ? takeSignal(call, event) : same;
    case 'connection': {
      if (!ours) return same;
      const next = { ...call, connection: event.state };
      if (event.state === 'connected') {
        const active = { ...next, phase: 'active', startedAt: call.startedAt ?? now };
        return {
          call: active,
          effects: [
            cancel('ring', 'give-up', 'missed', 'grace'), { type: 'stats' }, { type: 'mobile-audio' },
            send('media', { video: videoOn(active) }),
          ],
        };
      }
      if (event.state === 'failed') return hangUp(failed());
      if (event.state === 'disconnected') return { call: next, effects: [timer('grace', kGraceMs)] };
      return { call: next, effects: [] };
    }
    case 'patch': {
      if (!ours) return same;
      const fields = Object.fromEntries(Object.entries(event.fields ?? {}).filter(([k]) => kPatchable.includes(k)));
      const next = { ...call, ...fields };
      const effects = next.phase === 'active' && videoOn(next) !== videoOn(call) ? [send('media', { video: videoOn(next) })] : [];
      return { call: next, effects };
    }
    case 'timer':
      return ours ? timerRanOut(call, event.name) : same;
    default:
      return same;
  }
}

function takeSignal(call, { kind, data }) {
  const same = { call, effects: [] };
  const name = { name: call.peerName };
  switch (kind) {
    case 'accept':
      if (call.phase !== 'outgoing') return same;
      return {
        call: { ...call, phase: 'connecting' },
        effects: [cancel('ring', 'give-up'), { type: 'mobile-audio' }, timer('connecting', kConnectingLimitMs), { type: 'offer' }],
      };
    case 'offer':
      if (call.caller || call.phase !== 'connecting') return same;
      return { call, effects: [{ type: 'take-offer', sdp: String(data?.sdp ?? '') }] };
    case 'answer':
      if (!call.caller) return same;
      return { call, effects: [{ type: 'take-answer', sdp: String(data?.sdp ?? '') }] };
    case 'media':
      return { call: { ...call, remoteVideo: data?.video === true }, effects: [] };
    case 'decline':
      return ended(msg('callDeclined', name));
    case 'busy':
      return ended(msg('callBusy', name));
    case 'hangup':
      return ended(msg(call.phase === 'incoming' ? 'callMissed' : 'callEnded', name));
    default:
      return same;
  }
}

function timerRanOut(call, name) {
  const same = { call, effects: [] };
  switch (name) {
    case 'ring':
      if (call.phase !== 'incoming' && call.phase !== 'outgoing') return same;
      return { call, effects: [{ type: 'ring-tone', volume: call.caller ? kRingVolume.caller : kRingVolume.callee }, timer('ring', kRingRepeatMs)] };
    case 'give-up':
      return call.phase === 'outgoing' ? hangUp(msg('callNoAnswer', { name: call.peerName })) : same;
    case 'missed':
      return call.phase === 'incoming' ? ended(msg('callMissed', { name: call.peerName })) : same;
    case 'connecting':
      return call.phase === 'connecting' ? hangUp(failed()) : same;
    case 'grace':
      return call.connection !== 'connected' ? hangUp(failed()) : same;
    default:
      return same;
  }
}

/**
 * Keeps the current call and runs the machine: `clock` {now, setTimeout,
 * clearTimeout}; `perform(effect, call)` carries out every effect but the
 * timers (called with the call as the step left it); `onChange(call)` after
 * each step that changed the call. Events that arrive while a step's effects
 * run wait for it to finish.
 */
export function createCallRunner({ clock, perform, onChange = () => {} }) {
  let call = null;
  const timers = new Map();
  const queue = [];
  let running = false;

  const stop = (name) => {
    const entry = timers.get(name);
    if (!entry) return;
    clock.clearTimeout(entry);
    timers.delete(name);
  };

  function run(event) {
    const before = call;
    const { call: next, effects } = callStep(call, event, clock.now());
    call = next;
    if (call !== before) onChange(call);
    for (const effect of effects) {
      if (effect.type === 'timer') {
        stop(effect.name);
        const owner = call.id;
        const id = clock.setTimeout(() => {
          if (timers.get(effect.name) === id) timers.delete(effect.name);
          dispatch({ type: 'timer', name: effect.name, callId: owner });
        }, effect.ms);
        timers.set(effect.name, id);
      } else if (effect.type === 'cancel') {
        for (const name of effect.names.length > 0 ? effect.names : [...timers.keys()]) stop(name);
      } else {
        perform(effect, call ?? before);
      }
    }
  }

  function dispatch(event) {
    queue.push(event);
    if (running) return;
    running = true;
    try {
      while (queue.length > 0) run(queue.shift());
    } finally {
      running = false;
    }
  }

  return {
    dispatch,
    get call() { return call; },
    /** Stops every timer (the page goes away). */
    dispose() { for (const name of [...timers.keys()]) stop(name); },
  };
}
