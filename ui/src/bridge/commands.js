// Every native command the page calls, with its argument keys in order. A
// NativeBridge method fills the keys from its parameters in this order.
// 'async' marks the commands the native side runs on its worker threads
// (they may wait on the network or on files); the others answer from its
// main thread. The page treats both alike: every method returns a promise.
// The native tests compare this table with the native one.
// `send_chat_file` (raw body) and `send_chat_file_b64` (mobile hosts) have no
// method of their own: NativeBridge.sendChatFile (bridge.js) picks one of them.
export const COMMANDS = [
  ['get_state', []],
  ['set_sync_enabled', ['enabled']],
  ['set_device_name', ['name']],
  ['set_relay_enabled', ['enabled']],
  ['get_appearance_sync', []],
  ['set_appearance_sync', ['group', 'appearance', 'changed']],
  ['get_pet_enabled', []],
  ['set_pet_enabled', ['enabled'], 'async'],
  ['check_clipboard', []],
  ['set_foreground', ['visible']],
  ['copy_local', ['text']],
  ['set_agent_access', ['enabled']],
  ['get_agent_setup', []],
  ['get_update', []],
  ['check_update', [], 'async'],
  ['install_update', [], 'async'],
  ['create_group', ['name']],
  ['join_group', ['code'], 'async'],
  ['invite_to_group', ['groupId']],
  ['cancel_invite', []],
  ['leave_group', ['groupId']],
  ['set_group_clipboard', ['groupId', 'enabled']],
  ['set_group_agents', ['groupId', 'enabled']],
  ['set_group_assistant', ['groupId', 'enabled']],
  ['set_member_alias', ['deviceId', 'alias']],
  ['open_direct', ['deviceId']],
  ['get_chat', ['groupId']],
  ['mark_chat_read', ['groupId']],
  ['chat_image', ['groupId', 'id']],
  ['copy_chat_item', ['groupId', 'id'], 'async'],
  ['react_chat', ['groupId', 'id', 'emoji']],
  ['open_chat_file', ['groupId', 'id', 'reveal']],
  ['send_chat_text', ['groupId', 'text']],
  ['send_chat_paths', ['groupId', 'paths', 'caption'], 'async'],
  ['send_chat_clipboard', ['groupId'], 'async'],
  ['paste_files', ['images'], 'async'],
  ['call_signal', ['group', 'to', 'callId', 'kind', 'data'], 'async'],
  ['call_ice_servers', [], 'async'],
  ['call_diag', ['line']],
  ['take_pending_ring', []],
  ['nick_create', ['nick'], 'async'],
  ['nick_restore', ['nick', 'phrase'], 'async'],
  ['nick_phrase', []],
  ['nick_remove_device', ['deviceId'], 'async'],
  ['nick_show_device', ['show']],
  ['nick_share', ['deviceId'], 'async'],
  ['nick_answer_share', ['accept'], 'async'],
  ['nick_link_open', []],
  ['nick_link_close', []],
  ['nick_link_join', ['text'], 'async'],
  ['nick_lookup', ['nick'], 'async'],
  ['contact_request', ['nick', 'devices', 'text'], 'async'],
  ['contact_answer', ['requestId', 'accept', 'devices']],
  ['contact_set_devices', ['groupId', 'devices']],
  ['contact_remove', ['groupId']],
  ['contact_block', ['nick', 'blocked']],
  ['contact_safety_code', ['groupId']],
  ['nearby_ask', ['deviceId'], 'async'],
  ['nearby_answer', ['deviceId', 'accept'], 'async'],
  ['add_peer', ['address'], 'async'],
  ['remove_peer', ['id']],
  ['net_check', [], 'async'],
  ['net_probe', [], 'async'],
  ['net_fix', [], 'async'],
  ['get_sounds', []],
  ['set_sounds', ['settings']],
  ['play_sound', ['name', 'volume']],
  ['set_custom_sound', ['path'], 'async'],
  ['set_custom_sound_data', ['name', 'data']],
  ['get_assistant', []],
  ['set_assistant', ['settings']],
  ['forget_assistant_key', []],
  ['test_assistant', [], 'async'],
  ['open_key_page', ['provider']],
  ['rename_group', ['groupId', 'name']],
  ['call_audio', ['active', 'speaker']],
  ['get_history', []],
  ['copy_history_item', ['id'], 'async'],
  ['delete_history_item', ['id']],
  ['clear_history', []],
];

// Native events with a NativeBridge method. `whole` handlers receive the
// event record {event, payload}; the others receive the payload alone.
export const EVENTS = [
  ['state-changed', { whole: true }],
  ['history-changed', { whole: true }],
  ['chat-changed', {}],
  ['call-signal', {}],
  ['notice', {}],
  ['update-available', {}],
  ['appearance-changed', {}],
  ['play-sound', {}],
];

/** get_state -> getState */
export function methodName(command) {
  return command.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
}

/** state-changed -> onStateChanged */
export function eventMethodName(event) {
  return 'on' + event.split('-').map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join('');
}

/** The header value of the raw file upload: UTF-8, percent-encoded as a URI component. */
export function encodeHeader(value) {
  return encodeURIComponent(value ?? '');
}

/** The argument record of a command from the method's parameters. */
export function argumentRecord(keys, params) {
  const args = {};
  keys.forEach((key, i) => {
    args[key] = params[i];
  });
  return args;
}
