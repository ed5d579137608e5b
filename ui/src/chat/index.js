// The chat screen: header, feed, composer and the group panel, and the draft
// a share leaves for a chat's composer.
export { ChatScreen } from './ChatScreen.jsx';
export { ChatFeed, ChatMessage, ReactionPicker, ImageViewer } from './ChatFeed.jsx';
export { Composer } from './Composer.jsx';
export { GroupPanel } from './GroupPanel.jsx';
export { leaveDraft } from './draft.js';
