// The chat screen: header, feed, composer and the group panel.
export { ChatScreen } from './ChatScreen.jsx';
export { ChatFeed, ChatMessage, ReactionPicker, ImageViewer } from './ChatFeed.jsx';
export { Composer } from './Composer.jsx';
export { GroupPanel } from './GroupPanel.jsx';
