// The care menu's three games in the pet window: the ball to catch five
// times within 15 s, which way (five guesses, three to win) and
// rock-paper-scissors to two. A result counts against the care record as it
// is then, so what other windows changed meanwhile is kept. Part of the pet
// engine; works on its one state.
import { clamp } from './petLayout.js';
import { tamaPlay } from './tama.js';

export const kBallMs = 15_000;
export const kBallHits = 5;
export const RPS_SYMBOLS = Object.freeze(['✊', '✌️', '✋']);

/** The games' part of the state, as the window starts. */
export function initialGames() {
  return { ball: null, ballTimer: null, ballFrame: null, ballFrameAt: 0, guess: null, rps: null };
}

/** `pet`: the engine's shared parts ({s, deps, changed, say, react, store, setMenu}). */
export function createPetGames(pet) {
  const { s, deps } = pet;
  const { timers, random, t } = deps;
  const now = () => deps.now();
  const pending = new Set();

  function later(fn, ms) {
    const id = timers.setTimeout(() => { pending.delete(id); fn(); }, ms);
    pending.add(id);
  }

  function endGame(won, lostPose, text) {
    pet.store(tamaPlay(s.tama, won));
    pet.react(won ? 'dance' : lostPose, 'none', 2500);
    pet.say(text, 4000);
  }

  function startBall() {
    pet.setMenu('none');
    const at = now();
    s.ball = { x: s.layout.W / 2, y: 30, vx: 140, vy: 110, hits: 0, until: at + kBallMs };
    s.ballFrameAt = at;
    pet.react('happy', 'none', kBallMs);
    pet.say(t('tamaCatch'), 3000);
    s.ballTimer = timers.setTimeout(() => { s.ballTimer = null; endBall(false); }, kBallMs);
    s.ballFrame = timers.requestFrame(ballFrame);
  }

  function ballFrame() {
    s.ballFrame = null;
    const b = s.ball;
    if (!b || s.stopped) return;
    const at = now();
    const dt = Math.min(0.05, Math.max(0, (at - s.ballFrameAt) / 1000));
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
    s.ballFrame = timers.requestFrame(ballFrame);
  }

  function hitBall() {
    const b = s.ball;
    if (!b) return;
    b.hits += 1;
    if (b.hits >= kBallHits) {
      endBall(true);
      return;
    }
    const speed = 150 + 35 * b.hits;
    b.vx = (random() < 0.5 ? -1 : 1) * speed;
    b.vy = (random() < 0.5 ? -1 : 1) * 0.8 * speed;
    pet.changed();
  }

  // Once only: a ball won in its last moment is not lost again when its time runs out.
  function endBall(won) {
    if (!s.ball) return;
    s.ball = null;
    if (s.ballTimer !== null) timers.clearTimeout(s.ballTimer);
    s.ballTimer = null;
    if (s.ballFrame !== null) timers.cancelFrame(s.ballFrame);
    s.ballFrame = null;
    endGame(won, 'sit', t(won ? 'tamaWon' : 'tamaLost'));
  }

  function startGuess() {
    pet.setMenu('guess');
    s.guess = { turn: 1, score: 0, note: '' };
    pet.changed();
  }

  function guess(side) {
    const g = s.guess;
    if (!g || g.note) return;
    const petSide = random() < 0.5 ? 'left' : 'right';
    s.facing = petSide === 'left' ? -1 : 1;
    pet.react('look', 'none', 900);
    const right = side === petSide;
    s.guess = { ...g, score: g.score + (right ? 1 : 0), note: t(right ? 'guessRight' : 'guessWrong') };
    pet.changed();
    later(() => {
      const cur = s.guess;
      if (!cur) return;
      if (cur.turn >= 5) {
        pet.setMenu('none');
        endGame(cur.score >= 3, 'sit', t('guessResult', { n: cur.score }));
      } else {
        s.guess = { ...cur, turn: cur.turn + 1, note: '' };
        pet.changed();
      }
    }, 1000);
  }

  function startRps() {
    pet.setMenu('rps');
    s.rps = { me: 0, pet: 0, note: '' };
    pet.changed();
  }

  function rps(mine) {
    const g = s.rps;
    if (!g || g.me >= 2 || g.pet >= 2) return;
    const theirs = Math.floor(random() * 3);
    let result = 'rpsDraw';
    if (theirs !== mine) result = theirs === (mine + 1) % 3 ? 'rpsYou' : 'rpsMe';
    const next = {
      me: g.me + (result === 'rpsYou' ? 1 : 0),
      pet: g.pet + (result === 'rpsMe' ? 1 : 0),
      note: `${RPS_SYMBOLS[mine]} vs ${RPS_SYMBOLS[theirs]} — ${t(result)}`,
    };
    s.rps = next;
    pet.react(result === 'rpsMe' ? 'happy' : 'look', 'none', 900);
    if (next.me >= 2 || next.pet >= 2) {
      later(() => {
        pet.setMenu('none');
        const won = next.me >= 2;
        endGame(won, 'happy', t(won ? 'rpsWin' : 'rpsLose'));
      }, 1200);
    }
    pet.changed();
  }

  function stop() {
    for (const id of pending) timers.clearTimeout(id);
    pending.clear();
    if (s.ballTimer !== null) timers.clearTimeout(s.ballTimer);
    if (s.ballFrame !== null) timers.cancelFrame(s.ballFrame);
  }

  return { startBall, hitBall, startGuess, guess, startRps, rps, stop };
}
