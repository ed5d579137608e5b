// The desktop pet: its drawings (every species, pose, mood, accessory and the
// egg), the look and the user's pet preferences, the virtual pet's care model
// with its storage, and the care panel; the pet and floor windows.
export {
  PET_SPECIES, REAL_PETS, BLOB_BODIES, BODY_PAIRS, EYE_COLORS, PET_ACCESSORIES, PET_HEADS, PET_MOODS, PET_POSES,
  PET_PROPS, DEFAULT_LOOK, petFamily, normalizePetLook,
} from './look.js';
export { starPath, mouthPath } from './shapes.js';
export { PetFigure, PetEgg, SimplePetFigure, PetSpeciesBody, bodyColors } from './PetFigure.jsx';
export { PetAccessory } from './PetAccessory.jsx';
export { RealPetFigure, BlackCatFigure, SpitzFigure, RealPetHat, realPetEyeColor } from './RealPetFigure.jsx';
export {
  PET_SIZES, PET_SPEEDS, PET_CHATTINESS, DEFAULT_PET_SETTINGS, normalizePetSettings, loadPetSettings, savePetSettings,
} from './petSettings.js';
export {
  kHourMs, kMaxStepHours, kMaxPoops, kMaxEventCoinsPerDay, kDailyBonus, kGameWonCoins,
  TAMA_STATS, TAMA_STAGES, TAMA_FORMS, TAMA_FOODS, clampStat, newTama, utcDay, tamaStage, stageScale,
  hoursToNextStage, formFromHours, tamaForm, tamaTick, tamaFeed, tamaPlay, tamaWash, tamaAddPoop, tamaCleanPoop,
  tamaHeal, tamaToggleSleep, tamaEventCoin, tamaDailyBonus, tamaMood, tamaNeed, tamaAgeDays, normalizeTama,
  loadTama, saveTama, watchTama,
} from './tama.js';
export { TamaCarePanel, TamaStatBars, TamaCoins, kCarePanelReloadMs } from './TamaCarePanel.jsx';
export { PetWindow, FloorWindow } from './PetWindow.jsx';
