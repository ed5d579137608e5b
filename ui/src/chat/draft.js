// The draft that a share leaves for one chat: files and text that the chat's
// composer takes once, at once when that chat is open, else when it opens.
// One draft waits at a time; a newer one replaces it. Each window keeps its
// own, as it runs its own copy of the page.
import { PAGE_EVENTS, raise } from '../bridge/index.js';

let waiting = null;

/** Leaves {files, text} for the chat `groupId` and tells an open composer. */
export function leaveDraft(groupId, { files, text }) {
  waiting = {
    groupId,
    files: Array.isArray(files) ? files : [],
    text: typeof text === 'string' ? text : '',
  };
  raise(PAGE_EVENTS.composerDraft);
}

/** The draft left for `groupId`, which no one else gets then; null when none waits for it. */
export function takeDraft(groupId) {
  if (waiting === null || waiting.groupId !== groupId) return null;
  const draft = waiting;
  waiting = null;
  return draft;
}
