// The care game in the pet window: the care loop (20 s) that ages the
// virtual pet, drops poops under it and tells its hatching, growth and needs;
// the care menu and its actions (feed, wash, bed, medicine); and the copy of
// the care record this window keeps. Part of the pet engine; works on its
// one state.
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

/** `pet`: the engine's shared parts ({s, deps, changed, say, react, setMotion}). */
export function createPetCare(pet) {
  const { s, deps } = pet;
  const { timers, t } = deps;
  const now = () => deps.now();

  function store(state) {
    s.tama = state;
    saveTama(state);
    pet.changed();
  }

  function setMenu(menu) {
    s.menu = menu;
    if (menu !== 'guess') s.guess = null;
    if (menu !== 'rps') s.rps = null;
    pet.changed();
  }

  /** Another window wrote the care record: take it, and close the menu when the game went off. */
  function reload() {
    s.tama = loadTama(now());
    if (!s.tama.on) setMenu('none');
    pet.changed();
  }

  function tick(first) {
    if (!s.tama.on) return;
    const at = now();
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
    store(state);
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

  function feed(foodId) {
    setMenu('none');
    const fed = tamaFeed(s.tama, foodId);
    if (fed) {
      store(fed);
      pet.react('happy', 'none', 1800);
      pet.say(t('tamaYum'), 3000);
    } else {
      pet.say(t(s.tama.asleep ? 'tamaAsleep' : 'tamaNoCoins'), 3000);
    }
  }

  function wash() {
    setMenu('none');
    store(tamaWash(s.tama));
    s.wash = Array.from({ length: 8 }, (_, i) => `${now()}-${i}`);
    if (s.washTimer !== null) timers.clearTimeout(s.washTimer);
    s.washTimer = timers.setTimeout(() => { s.washTimer = null; s.wash = []; pet.changed(); }, 1800);
    pet.react('dance', 'none', 1800);
    pet.say(t('tamaClean'), 3000);
  }

  function toggleSleep() {
    setMenu('none');
    store(tamaToggleSleep(s.tama));
    if (s.tama.asleep) {
      pet.setMotion({ mode: 'sleep', target: s.x, until: Infinity });
      s.pose = 'sleep';
      pet.say(t('tamaGoodnight'), 3000);
    } else {
      pet.setMotion({ mode: 'idle', target: s.x, until: 0 });
      pet.react('stretch', 'none', 2000);
      pet.say(t('petWoke'), 3000);
    }
  }

  function heal() {
    setMenu('none');
    store(tamaHeal(s.tama));
    pet.react('happy', 'none', 1500);
    pet.say(t('tamaHealed'), 3000);
  }

  /** The care loop; the window runs its first tick itself, before anything else. */
  function start() {
    const id = timers.setInterval(() => tick(false), kCareMs);
    return () => timers.clearInterval(id);
  }

  function stop() {
    if (s.washTimer !== null) timers.clearTimeout(s.washTimer);
    s.washTimer = null;
  }

  return { store, setMenu, reload, tick, start, stop, feed, wash, toggleSleep, heal };
}
