// The main window's shell: AppRoot with its top bar, tabs, navigation and
// toasts, the own title bar, the AI-agents tab, the share picker, the update
// banner and dialog, and the small controls every screen uses.
export { AppRoot, wideLayout, kStateRefreshMs } from './AppRoot.jsx';
export { Icon, ICONS } from './Icon.jsx';
export { Switch, TabButton } from './controls.jsx';
export { TitleBar } from './TitleBar.jsx';
export { AgentsTab } from './AgentsTab.jsx';
export { ShareToDialog } from './ShareToDialog.jsx';
export { UpdateBanner, UpdateDialog, UpdateCheckButton } from './update.jsx';
export { pickUpdateNotes, updateSizeText } from './updateNotes.js';
export { toastDuration } from './toast.js';
