// The main window's roof: AppRoot with its top bar, tabs, navigation, the
// screens and overlays it arranges and its toasts, the own title bar and the
// share picker.
export { AppRoot, wideLayout, kStateRefreshMs } from './AppRoot.jsx';
export { TitleBar } from './TitleBar.jsx';
export { ShareToDialog, sharedSummary } from './ShareToDialog.jsx';
