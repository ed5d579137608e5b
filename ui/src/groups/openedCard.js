// The chat card clicked last: its screen rectangle and the time of the click,
// written just before the chat opens so that the chat screen can grow out of it.
export const OpenedCard = { rect: null, at: 0 };

export function noteOpenedCard(element, now = Date.now()) {
  const r = element?.getBoundingClientRect?.();
  OpenedCard.rect = r ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;
  OpenedCard.at = now;
}
