// The care menu's three games in the pet window: the ball to catch five
// times within 15 s, which way (five guesses, three to win) and
// rock-paper-scissors to two. A result counts against the care record as it
// is then, so what other windows changed meanwhile is kept. One of the pet
// engine's pieces: every function here takes its shared parts, `pet`, and
// works on its one state.
import { clamp } from '../bridge/index.js';
import { tamaPlay } from './tama.js';

export const kBallMs = 15_000;
export const kBallHits = 5;
export const RPS_SYMBOLS = Object.freeze(['✊', '✌️', '✋']);

/** The games' part of the state, as the window starts. */
export function initialGames() {
  return { ball: null, ballTimer: null, ballFrame: null, ballFrameAt: 0, guess: null, rps: null };
}

/** The games' operations, bound to `pet` ({s, deps, changed, say, react, store, setMenu}). */
export function createPetGames(pet) {
  pet.gameTimers = new Set();
  return {
    startBall: () => startBall(pet),
    hitBall: () => hitBall(pet),
    startGuess: () => startGuess(pet),
    guess: (side) => guess(pet, side),
    startRps: () => startRps(pet),
    rps: (mine) => rps(pet, mine),
    stop: () => stop(pet),
  };
}

function later(pet, fn, ms) {
  const { timers } = pet.deps;
  const id = timers.setTimeout(() => { pet.gameTimers.delete(id); fn(); }, ms);
  pet.gameTimers.add(id);
}

function endGame(pet, won, lostPose, text) {
  pet.store(tamaPlay(pet.s.tama, won));
  pet.react(won ? 'dance' : lostPose, 'none', 2500);
  pet.say(text, 4000);
}

function startBall(pet) {
  const { s, deps } = pet;
  pet.setMenu('none');
  const at = deps.now();
  s.ball = { x: s.layout.W / 2, y: 30, vx: 140, vy: 110, hits: 0, until: at + kBallMs };
  s.ballFrameAt = at;
  pet.react('happy', 'none', kBallMs);
  pet.say(deps.t('tamaCatch'), 3000);
  s.ballTimer = deps.timers.setTimeout(() => { s.ballTimer = null; endBall(pet, false); }, kBallMs);
  s.ballFrame = deps.timers.requestFrame(() => ballFrame(pet));
}

function ballFrame(pet) {
  const { s, deps } = pet;
  s.ballFrame = null;
  const b = s.ball;
  if (!b || s.stopped) return;
  const at = deps.now();
  const dt = clamp((at - s.ballFrameAt) / 1000, 0, 0.05);
  s.ballFrameAt = at;
  if (at <= b.until) {
    const { W, H } = s.layout;
    b.x += b.vx * dt;
    b.y += b.vy * dt;
    if (b.x < 4 || b.x > W - 34) b.vx = -b.vx;
    if (b.y < 4 || b.y > H - 60) b.vy = -b.vy;
    b.x = clamp(b.x, 4, W - 34);
    b.y = clamp(b.y, 4, H - 60);
    pet.changed();
  }
  s.ballFrame = deps.timers.requestFrame(() => ballFrame(pet));
}

function hitBall(pet) {
  const b = pet.s.ball;
  if (!b) return;
  b.hits += 1;
  if (b.hits >= kBallHits) {
    endBall(pet, true);
    return;
  }
  const speed = 150 + 35 * b.hits;
  b.vx = (pet.deps.random() < 0.5 ? -1 : 1) * speed;
  b.vy = (pet.deps.random() < 0.5 ? -1 : 1) * 0.8 * speed;
  pet.changed();
}

// Once only: a ball won in its last moment is not lost again when its time runs out.
function endBall(pet, won) {
  const { s, deps } = pet;
  if (!s.ball) return;
  s.ball = null;
  if (s.ballTimer !== null) deps.timers.clearTimeout(s.ballTimer);
  s.ballTimer = null;
  if (s.ballFrame !== null) deps.timers.cancelFrame(s.ballFrame);
  s.ballFrame = null;
  endGame(pet, won, 'sit', deps.t(won ? 'tamaWon' : 'tamaLost'));
}

function startGuess(pet) {
  pet.setMenu('guess');
  pet.s.guess = { turn: 1, score: 0, note: '' };
  pet.changed();
}

function guess(pet, side) {
  const { s, deps } = pet;
  const g = s.guess;
  if (!g || g.note) return;
  const petSide = deps.random() < 0.5 ? 'left' : 'right';
  s.facing = petSide === 'left' ? -1 : 1;
  pet.react('look', 'none', 900);
  const right = side === petSide;
  s.guess = { ...g, score: g.score + (right ? 1 : 0), note: deps.t(right ? 'guessRight' : 'guessWrong') };
  pet.changed();
  later(pet, () => {
    const cur = s.guess;
    if (!cur) return;
    if (cur.turn >= 5) {
      pet.setMenu('none');
      endGame(pet, cur.score >= 3, 'sit', deps.t('guessResult', { n: cur.score }));
    } else {
      s.guess = { ...cur, turn: cur.turn + 1, note: '' };
      pet.changed();
    }
  }, 1000);
}

function startRps(pet) {
  pet.setMenu('rps');
  pet.s.rps = { me: 0, pet: 0, note: '' };
  pet.changed();
}

function rps(pet, mine) {
  const { s, deps } = pet;
  const g = s.rps;
  if (!g || g.me >= 2 || g.pet >= 2) return;
  const theirs = Math.floor(deps.random() * 3);
  let result = 'rpsDraw';
  if (theirs !== mine) result = theirs === (mine + 1) % 3 ? 'rpsYou' : 'rpsMe';
  const next = {
    me: g.me + (result === 'rpsYou' ? 1 : 0),
    pet: g.pet + (result === 'rpsMe' ? 1 : 0),
    note: `${RPS_SYMBOLS[mine]} vs ${RPS_SYMBOLS[theirs]} — ${deps.t(result)}`,
  };
  s.rps = next;
  pet.react(result === 'rpsMe' ? 'happy' : 'look', 'none', 900);
  if (next.me >= 2 || next.pet >= 2) {
    later(pet, () => {
      pet.setMenu('none');
      const won = next.me >= 2;
      endGame(pet, won, 'happy', deps.t(won ? 'rpsWin' : 'rpsLose'));
    }, 1200);
  }
  pet.changed();
}

function stop(pet) {
  const { s, deps } = pet;
  for (const id of pet.gameTimers) deps.timers.clearTimeout(id);
  pet.gameTimers.clear();
  if (s.ballTimer !== null) deps.timers.clearTimeout(s.ballTimer);
  if (s.ballFrame !== null) deps.timers.cancelFrame(s.ballFrame);
}
