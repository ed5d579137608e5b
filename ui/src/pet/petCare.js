// The care game in the pet window: the care loop (20 s) that ages the
// virtual pet, drops poops under it and tells its hatching, growth and needs;
// the care menu and its actions (feed, wash, bed, medicine); and the copy of
// the care record this window keeps. One of the pet engine's pieces: every
// function here takes its shared parts, `pet`, and works on its one state.
import {
  loadTama, saveTama, tamaAddPoop, tamaDailyBonus, tamaFeed, tamaForm, tamaHeal, tamaNeed, tamaStage, tamaTick,
  tamaToggleSleep, tamaWash,
} from './tama.js';

export const kCareMs = 20_000;
export const kNeedRepeatMs = 1_200_000;

const kNeedKeys = { sick: 'tamaSick', hungry: 'tamaHungry', dirty: 'tamaDirty', bored: 'tamaBored', tired: 'tamaTired' };
const kGrewUp = { star: 'tamaGrewUp_star', normal: 'tamaGrewUp_normal', grumpy: 'tamaGrewUp_grumpy' };

/** The care part of the state, as the window starts. */
export function initialCare(start) {
  const tama = loadTama(start);
  const stage = tamaStage(tama, start);
  return { tama, menu: 'none', needSaid: {}, wash: [], washTimer: null, wasEgg: stage === 'egg', stage };
}

/** The care's operations, bound to `pet` ({s, deps, changed, say, react, setMotion}). */
export function createPetCare(pet) {
  return {
    store: (state) => store(pet, state),
    setMenu: (menu) => setMenu(pet, menu),
    reload: () => reload(pet),
    tick: (first) => tick(pet, first),
    /** The care loop; the window runs its first tick itself, before anything else. */
    start: () => {
      const id = pet.deps.timers.setInterval(() => tick(pet, false), kCareMs);
      return () => pet.deps.timers.clearInterval(id);
    },
    stop: () => stop(pet),
    feed: (foodId) => feed(pet, foodId),
    wash: () => wash(pet),
    toggleSleep: () => toggleSleep(pet),
    heal: () => heal(pet),
  };
}

function store(pet, state) {
  pet.s.tama = state;
  saveTama(state);
  pet.changed();
}

function setMenu(pet, menu) {
  const { s } = pet;
  s.menu = menu;
  if (menu !== 'guess') s.guess = null;
  if (menu !== 'rps') s.rps = null;
  pet.changed();
}

/** Another window wrote the care record: take it, and close the menu when the game went off. */
function reload(pet) {
  const { s, deps } = pet;
  s.tama = loadTama(deps.now());
  if (!s.tama.on) setMenu(pet, 'none');
  pet.changed();
}

function tick(pet, first) {
  const { s, deps } = pet;
  const { t } = deps;
  if (!s.tama.on) return;
  const at = deps.now();
  const ticked = tamaTick(s.tama, at);
  let state = ticked.state;
  if (ticked.pooped) {
    const x = s.work && s.work.w > 0 ? (s.x + (s.layout.W / 2) * s.scale - s.work.x) / s.work.w : 0.5;
    state = tamaAddPoop(state, x, at);
  }
  let daily = false;
  if (first) {
    const bonus = tamaDailyBonus(state, at);
    state = bonus.state;
    daily = bonus.given;
  }
  if (daily) pet.say(t('tamaDaily'), 5000);
  store(pet, state);
  const stage = tamaStage(state, at);
  if (s.wasEgg && stage !== 'egg') {
    pet.react('happy', 'none', 2500);
    pet.say(t('tamaHatched'), 8000);
  }
  s.wasEgg = stage === 'egg';
  if (stage !== s.stage && stage !== 'egg' && stage !== 'baby') {
    pet.react('happy', 'none', 2500);
    const form = tamaForm(state, at);
    pet.say(form ? t(kGrewUp[form]) : t('tamaGrew', { stage: t('stage_' + stage) }), 10_000);
  }
  s.stage = stage;
  if (ticked.pooped) pet.say(t('tamaPoop'), 5000);
  const need = tamaNeed(state);
  if (need !== 'none' && !state.asleep && s.bubble === null && !(at - (s.needSaid[need] ?? -Infinity) <= kNeedRepeatMs)) {
    s.needSaid[need] = at;
    pet.say(t(kNeedKeys[need]), 8000);
  }
}

function feed(pet, foodId) {
  const { s, deps } = pet;
  setMenu(pet, 'none');
  const fed = tamaFeed(s.tama, foodId);
  if (fed) {
    store(pet, fed);
    pet.react('happy', 'none', 1800);
    pet.say(deps.t('tamaYum'), 3000);
  } else {
    pet.say(deps.t(s.tama.asleep ? 'tamaAsleep' : 'tamaNoCoins'), 3000);
  }
}

function wash(pet) {
  const { s, deps } = pet;
  setMenu(pet, 'none');
  store(pet, tamaWash(s.tama));
  s.wash = Array.from({ length: 8 }, (_, i) => `${deps.now()}-${i}`);
  if (s.washTimer !== null) deps.timers.clearTimeout(s.washTimer);
  s.washTimer = deps.timers.setTimeout(() => { s.washTimer = null; s.wash = []; pet.changed(); }, 1800);
  pet.react('dance', 'none', 1800);
  pet.say(deps.t('tamaClean'), 3000);
}

function toggleSleep(pet) {
  const { s, deps } = pet;
  setMenu(pet, 'none');
  store(pet, tamaToggleSleep(s.tama));
  if (s.tama.asleep) {
    pet.setMotion({ mode: 'sleep', target: s.x, until: Infinity });
    s.pose = 'sleep';
    pet.say(deps.t('tamaGoodnight'), 3000);
  } else {
    pet.setMotion({ mode: 'idle', target: s.x, until: 0 });
    pet.react('stretch', 'none', 2000);
    pet.say(deps.t('petWoke'), 3000);
  }
}

function heal(pet) {
  setMenu(pet, 'none');
  store(pet, tamaHeal(pet.s.tama));
  pet.react('happy', 'none', 1500);
  pet.say(pet.deps.t('tamaHealed'), 3000);
}

function stop({ s, deps }) {
  if (s.washTimer !== null) deps.timers.clearTimeout(s.washTimer);
  s.washTimer = null;
}
