// The nick and contacts screens: the contacts tab, the panel of an open nick
// chat, the nick card of the settings, device linking, nick links and the two
// dialogs of the main window.
export { ContactsTab, NickContactsCard, ContactRequestRow, AddContactCard } from './ContactsTab.jsx';
export { ContactPanel } from './ContactPanel.jsx';
export { DeviceChooser, deviceIds } from './DeviceChooser.jsx';
export { NickAccountCard, PhraseCard } from './NickAccountCard.jsx';
export { LinkShowCard, LinkScanCard } from './linking.jsx';
export { qrSvg } from './qr.js';
export { PersonalLink, DeepLinkAddDialog, NickShareDialog } from './dialogs.jsx';
export {
  LINK_BASE, parseNickLink, firstNickLink, personalLink, peopleFromGroups, shareCandidates, nickLongEnough,
  hasLinkCode, typedNick, LinkJoinGate,
} from './nickLogic.js';
