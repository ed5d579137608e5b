// The groups tab and the local-network views: the chat list with its cards
// and menu, the nearby-devices panel, the connection check and the dialog
// that answers a nearby request.
export { GroupsTab, useListStyle } from './GroupsTab.jsx';
export { GroupCard, PersonalChatCard } from './cards.jsx';
export { ChatMenu } from './ChatMenu.jsx';
export { NearbyPanel, kNearbyWaitMs } from './NearbyPanel.jsx';
export { NetcheckCard } from './NetcheckCard.jsx';
export { NearbyAskDialog } from './NearbyAskDialog.jsx';
export { OpenedCard } from './openedCard.js';
export {
  chatKind, isPersonal, chatName, orderChats, applyOrder, moveChat, placeOf, listOf,
  searchQuery, matchesQuery, theirDevices, onlineCount,
} from './chatList.js';
export { verdictGood, probeConclusive, netcheckShown } from './netcheck.js';
