// In-page window events: one part of the page (or the mobile host) raises
// them on the window for another part.
export const PAGE_EVENTS = Object.freeze({
  listStyle: 'quillfern-list',
  startCall: 'marlicot-start-call',
  callSignal: 'marlicot-call-signal',
  callAction: 'quillfern-call-action',
  share: 'quillfern-share',
  showUpdate: 'quillfern-show-update',
  composerAttach: 'composer-attach',
  composerDraft: 'composer-draft',
  focusComposer: 'focus-composer',
  appearanceAdopted: 'appearance-adopted',
});

/** Raises an in-page event; with a detail it is a CustomEvent. */
export function raise(name, detail) {
  const event = detail === undefined ? new Event(name) : new CustomEvent(name, { detail });
  window.dispatchEvent(event);
}
