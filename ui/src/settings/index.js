// The settings screen: its main page with the device name, relay and About
// cards, and the language, appearance, sounds and desktop-pet pages.
export { SettingsScreen } from './SettingsScreen.jsx';
export { AppearancePage, ThemeCard, BackgroundFrame, MODE_KEYS } from './AppearancePage.jsx';
export { AssistantCard } from './AssistantCard.jsx';
export { SoundsCard } from './SoundsCard.jsx';
export { DeviceNameCard, RelayCard, AboutCard, BackgroundModeCard } from './cards.jsx';
