// The one way to start a call from anywhere in the page: it raises the
// in-page start request, and the call layer alone decides what happens.
import { PAGE_EVENTS, raise } from '../bridge/index.js';

export function requestCall(group, peer, peerName, video) {
  raise(PAGE_EVENTS.startCall, { group, peer, peerName, video: video === true });
}
