// Updates of the program: the banner that offers a new version, its dialog
// with the release notes and the install button, and the settings' manual
// check.
export { UpdateBanner, UpdateDialog, UpdateCheckButton } from './update.jsx';
export { pickUpdateNotes, updateSizeText } from './updateNotes.js';
