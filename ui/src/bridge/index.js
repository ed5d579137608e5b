// The page's bridge to the native side: NativeBridge (one method per command
// and per event), the shell operations the page uses directly, the storage
// keys and guarded storage, the in-page events, the platform the window runs
// on, the mobile host object and the number helpers every floor uses.
// Screens reach the native side only through this module.
export { NativeBridge, readAsBase64 } from './bridge.js';
export { COMMANDS, EVENTS, methodName, eventMethodName, encodeHeader } from './commands.js';
export {
  errorText, invoke, listen, currentWindow, appVersion, deepLink, openDialog,
  attachDragRegion, shellIsFrameless,
} from './shell.js';
export {
  KEYS, readText, writeText, removeKey, readJson, writeJson, readListStyle, readChatOrder, writeChatOrder,
} from './storage.js';
export { PAGE_EVENTS, raise } from './events.js';
export { platformClasses, pickRoot, isMobile } from './platform.js';
export { clamp } from './numbers.js';
export * as mobileHost from './mobileHost.js';
