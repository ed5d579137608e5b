// The chat screen: header, feed, composer, group panel and member menu.
export { ChatScreen } from './ChatScreen.jsx';
export { ChatFeed, ChatMessage, ReactionPicker, ImageViewer } from './ChatFeed.jsx';
export { Composer } from './Composer.jsx';
export { GroupPanel } from './GroupPanel.jsx';
export { MemberMenu } from './MemberMenu.jsx';
