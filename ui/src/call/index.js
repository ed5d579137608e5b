// Calls: the call layer of the main window (one voice or video call with one
// member device) and the one way to ask it for a call from anywhere.
export { CallLayer } from './CallLayer.jsx';
export { requestCall } from './requestCall.js';
export { formatCallDuration } from './duration.js';
export { statsLine } from './stats.js';
