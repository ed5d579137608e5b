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
export { petLayout, petBounds, bubbleInsets, petHit } from './petLayout.js';
export { windowDeps, createClickThrough, startBusyLoop } from './windowDeps.js';
export { createPetEngine, greetingKey, loadPetHome, PET_EVENT_KINDS, RPS_SYMBOLS } from './petEngine.js';
export { createFloorEngine, poopLook, floorHit } from './floorEngine.js';
export { PetWindow } from './PetWindow.jsx';
export { FloorWindow } from './FloorWindow.jsx';
export { PetEditor, bodyChoice, clipPetName, kPetNameMax, DEFAULT_CUSTOM_BODY } from './PetEditor.jsx';
