// The page's shared widgets, below every screen: the line icons, the avatar
// with its colours and letter, the switch and tab button, a text of parts
// that keep together, a title's text that breaks only where it should,
// pop-ups that close on Escape and where they open, the member menu, the
// toast's time, and a code with its countdown.
export { Icon, ICONS } from './Icon.jsx';
export { Avatar } from './Avatar.jsx';
export { AVATAR_GRADIENTS, avatarHash, avatarColor, avatarLetter } from './avatars.js';
export { HyphenText, PartsText, Switch, TabButton, TitleText } from './controls.jsx';
export { useEscapeKey } from './escapeKey.js';
export { menuPosition, memberMenuPosition, kMenuWidth, kMenuHeight, kMenuMargin, kMemberMenuHeight } from './popups.js';
export { MemberMenu } from './MemberMenu.jsx';
export { toastDuration } from './toast.js';
export { remainingSeconds, countdownText, splitCode } from './countdown.js';
