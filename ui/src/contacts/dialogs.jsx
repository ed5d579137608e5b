// Stand-ins until the nick-share and deep-link dialogs are built: they show nothing.
export function NickShareDialog() {
  return null;
}

export function DeepLinkAddDialog() {
  return null;
}
