import { COMMANDS, EVENTS, argumentRecord, encodeHeader, eventMethodName, methodName } from './commands.js';
import { isMobile } from './platform.js';
import { errorText, invoke, invokeRaw, listen } from './shell.js';

/** The file's content in standard Base64. */
export function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ? errorText(reader.error) : 'read failed');
    reader.readAsDataURL(file);
  });
}

/**
 * Sends one picked or dropped file into a group chat. A mobile host takes the
 * file as Base64 in a JSON record; the desktop shell takes the bytes as the
 * raw request body with the group, name and caption as percent-encoded headers.
 */
async function sendChatFile(groupId, file, caption = '') {
  if (isMobile()) {
    const data = await readAsBase64(file);
    return invoke('send_chat_file_b64', { groupId, name: file.name || 'file', data, caption });
  }
  let body;
  try {
    body = new Uint8Array(await file.arrayBuffer());
  } catch (e) {
    throw errorText(e);
  }
  return invokeRaw('send_chat_file', body, {
    'x-group-id': encodeHeader(groupId),
    'x-file-name': encodeHeader(file.name),
    'x-caption': encodeHeader(caption),
  });
}

function buildBridge() {
  const bridge = {};
  for (const [command, keys] of COMMANDS) {
    bridge[methodName(command)] = (...params) => invoke(command, argumentRecord(keys, params));
  }
  for (const [event, { whole }] of EVENTS) {
    bridge[eventMethodName(event)] = (handler) =>
      listen(event, (record) => handler(whole ? record : record?.payload));
  }
  bridge.sendChatFile = sendChatFile;
  return Object.freeze(bridge);
}

/** The page's one object for the native side: a method per command and per event. */
export const NativeBridge = buildBridge();
