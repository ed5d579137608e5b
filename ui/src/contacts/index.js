// The nick and contacts screens: the contacts tab, the nick card of the
// settings, device linking, nick links and the two dialogs of the main window.
export { ContactsTab, NickContactsCard, ContactRequestRow, AddContactCard, ContactPanel, DeviceChooser } from './ContactsTab.jsx';
export { NickAccountCard, PhraseCard } from './NickAccountCard.jsx';
export { LinkShowCard, LinkScanCard } from './linking.jsx';
export { qrSvg } from './qr.js';
export { PersonalLink, DeepLinkAddDialog, NickShareDialog } from './dialogs.jsx';
export {
  LINK_BASE, parseNickLink, firstNickLink, personalLink, peopleFromGroups, shareCandidates, nickLongEnough,
  hasLinkCode, typedNick, LinkJoinGate,
} from './nickLogic.js';
export { theirDevices } from '../groups/chatList.js';
