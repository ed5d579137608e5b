// The interface's commands: name, kind, arguments in reading order, body.
#include "app/device/device.h"

#include "app/accounts/account_commands.h"
#include "app/assistant/assistant_commands.h"
#include "app/calls/call_commands.h"
#include "app/chat/chat_commands.h"
#include "app/clipsync/history_commands.h"
#include "app/device/names_and_appearance.h"
#include "app/device/peer_commands.h"
#include "app/device/get_state.h"
#include "app/device/switches.h"
#include "app/groups/group_commands.h"
#include "app/invitations/invitation_commands.h"
#include "app/mcp/mcp_commands.h"
#include "app/pet/pet_commands.h"
#include "app/relay/relay_commands.h"
#include "app/sounds/sound_commands.h"
#include "app/updater/update_commands.h"

namespace qf::app {
namespace {

using namespace commands;

// Pairs a key with the text type, so that a row below reads as name, body, arguments. The key
// travels as a view; the rows pass string literals, whose storage lasts for the whole program.
constexpr ArgSpec T(std::string_view key) { return {key, ArgType::kText}; }
// Helpers combine by position: T("groupId"), B("enabled") in set_group_clipboard declares one text
// and then one switch.
constexpr ArgSpec B(std::string_view key) { return {key, ArgType::kBool}; }
// The optional counterpart of T, for a text a call may leave out, such as the caption of
// send_chat_paths.
constexpr ArgSpec OT(std::string_view key) { return {key, ArgType::kOptText}; }
// A list of texts under a single key: the paths to send, or the devices a contact command applies
// to.
constexpr ArgSpec L(std::string_view key) { return {key, ArgType::kTextList}; }
// An unsigned 8-bit number, so no value outside 0 to 255 can be represented. play_sound's volume
// is the row that uses it.
constexpr ArgSpec U8(std::string_view key) { return {key, ArgType::kU8}; }
// A whole record under one key. set_sounds and set_assistant take their settings this way, so a
// new setting does not change the row here.
constexpr ArgSpec R(std::string_view key) { return {key, ArgType::kRecord}; }

// Row for a synchronous body with no place named, which leaves the choice of thread to
// CommandSpec's default. The pack accepts zero arguments too: the clear_history row passes an
// empty list.
template <class... A>
constexpr CommandSpec S(std::string_view name, SyncBody body, A... args) {
  // The expansion keeps the order of the call, so swapping two arguments in a row also swaps them
  // in the declared reading order.
  return CommandSpec(name, body, {args...});
}

// Row for an asynchronous body. The parameter type guards the choice of helper: a function that
// does not convert to AsyncBody fails to compile here. The pack is called A, and the trailing
// underscore keeps the function's name distinct from it.
template <class... A>
constexpr CommandSpec A_(std::string_view name, AsyncBody body, A... args) {
  // No place is passed, because SyncPlace concerns synchronous bodies.
  return CommandSpec(name, body, {args...});
}

// A synchronous row whose body waits on the clipboard thread, stores a file
// or asks the desktop which application opens one: it runs on the blocking
// pool, never on the window thread.
template <class... A>
constexpr CommandSpec SB(std::string_view name, SyncBody body, A... args) {
  // The explicit place is the sole difference from S, so moving a row between the two helpers
  // changes where its body runs and nothing else. A body listed with SB must cope with running
  // beside commands on the main thread.
  return CommandSpec(name, body, {args...}, SyncPlace::kBlockingPool);
}

// Row that declares no argument list at all. The default is the main thread, so a raw row with
// slow work has to name the pool itself, as send_chat_file does.
constexpr CommandSpec raw(std::string_view name, SyncBody body, SyncPlace place = SyncPlace::kMainThread) {
  // The qualified name selects CommandSpec's own function; a bare raw here would call this helper
  // again without end.
  return CommandSpec::raw(name, body, place);
}

// Being constexpr, the table is built by the compiler: it is complete before any code runs, never
// changes and needs no lock. The array takes its length from its rows, so adding a command means
// adding its row and the include that declares its body. The keys are part of the interface:
// renaming one here also means changing the callers that send it and the body that asks for it.
constexpr CommandSpec kCommands[] = {
    S("get_state", get_state_command),
    S("get_history", clipsync::get_history_command),
    A_("copy_history_item", clipsync::copy_history_item_command, T("id")),
    S("delete_history_item", clipsync::delete_history_item_command, T("id")),
    S("clear_history", clipsync::clear_history_command),
    SB("copy_local", clipsync::copy_local_command, T("text")),
    S("check_clipboard", clipsync::check_clipboard_command),
    A_("paste_files", chat::paste_files_command, B("images")),
    S("set_sync_enabled", set_sync_enabled_command, B("enabled")),
    S("set_agent_access", set_agent_access_command, B("enabled")),
    S("get_agent_setup", get_agent_setup_command),
    S("remove_peer", remove_peer_command, T("id")),
    A_("add_peer", add_peer_command, T("address")),
    S("create_group", groups::create_group_command, T("name")),
    S("open_direct", groups::open_direct_command, T("deviceId")),
    S("rename_group", groups::rename_group_command, T("groupId"), T("name")),
    S("leave_group", groups::leave_group_command, T("groupId")),
    S("invite_to_group", invitations::invite_to_group_command, T("groupId")),
    S("cancel_invite", invitations::cancel_invite_command),
    A_("join_group", invitations::join_group_command, T("code")),
    S("set_group_clipboard", groups::set_group_clipboard_command, T("groupId"), B("enabled")),
    S("set_group_agents", groups::set_group_agents_command, T("groupId"), B("enabled")),
    S("set_group_assistant", assistant::set_group_assistant_command, T("groupId"), B("enabled")),
    S("set_member_alias", set_member_alias_command, T("deviceId"), T("alias")),
    S("set_device_name", set_device_name_command, T("name")),
    S("get_appearance_sync", get_appearance_sync_command),
    S("set_appearance_sync", set_appearance_sync_command, OT("group"), T("appearance"), B("changed")),
    S("get_chat", chat::get_chat_command, T("groupId")),
    S("react_chat", chat::react_chat_command, T("groupId"), T("id"), T("emoji")),
    S("mark_chat_read", chat::mark_chat_read_command, T("groupId")),
    SB("send_chat_text", chat::send_chat_text_command, T("groupId"), T("text")),
    raw("send_chat_file", chat::send_chat_file_command, SyncPlace::kBlockingPool),
    A_("send_chat_file_b64", chat::send_chat_file_b64_command, T("groupId"), T("name"), T("data"), OT("caption")),
    A_("send_chat_paths", chat::send_chat_paths_command, T("groupId"), L("paths"), OT("caption")),
    A_("send_chat_clipboard", chat::send_chat_clipboard_command, T("groupId")),
    A_("copy_chat_item", chat::copy_chat_item_command, T("groupId"), T("id")),
    SB("open_chat_file", chat::open_chat_file_command, T("groupId"), T("id"), B("reveal")),
    S("chat_image", chat::chat_image_command, T("groupId"), T("id")),
    A_("call_signal", calls::call_signal_command, T("group"), T("to"), T("callId"), T("kind"), T("data")),
    A_("call_ice_servers", calls::call_ice_servers_command),
    S("call_audio", calls::call_audio_command, B("active"), B("speaker")),
    S("call_diag", calls::call_diag_command, T("line")),
    S("take_pending_ring", calls::take_pending_ring_command),
    S("get_sounds", sounds::get_sounds_command),
    S("set_sounds", sounds::set_sounds_command, R("settings")),
    S("play_sound", sounds::play_sound_command, T("name"), U8("volume")),
    A_("set_custom_sound", sounds::set_custom_sound_command, T("path")),
    S("set_custom_sound_data", sounds::set_custom_sound_data_command, T("name"), T("data")),
    S("get_assistant", assistant::get_assistant_command),
    S("set_assistant", assistant::set_assistant_command, R("settings")),
    A_("test_assistant", assistant::test_assistant_command),
    S("forget_assistant_key", assistant::forget_assistant_key_command),
    S("open_key_page", assistant::open_key_page_command, T("provider")),
    S("set_relay_enabled", relay::set_relay_enabled_command, B("enabled")),
    S("get_pet_enabled", pet::get_pet_enabled_command),
    A_("set_pet_enabled", pet::set_pet_enabled_command, B("enabled")),
    S("set_foreground", set_foreground_command, B("visible")),
    S("show_main", show_main_command),
    S("get_update", get_update_command),
    A_("check_update", updater::check_update_command),
    A_("install_update", updater::install_update_command),
    A_("net_check", net_check_command),
    A_("net_probe", net_probe_command),
    A_("net_fix", net_fix_command),
    A_("nearby_ask", invitations::nearby_ask_command, T("deviceId")),
    A_("nearby_answer", invitations::nearby_answer_command, T("deviceId"), B("accept")),
    A_("nick_create", accounts::nick_create_command, T("nick")),
    A_("nick_lookup", accounts::nick_lookup_command, T("nick")),
    A_("nick_restore", accounts::nick_restore_command, T("nick"), T("phrase")),
    S("nick_phrase", accounts::nick_phrase_command),
    A_("nick_share", accounts::nick_share_command, T("deviceId")),
    A_("nick_answer_share", accounts::nick_answer_share_command, B("accept")),
    S("nick_link_open", accounts::nick_link_open_command),
    A_("nick_link_join", accounts::nick_link_join_command, T("text")),
    S("nick_link_close", accounts::nick_link_close_command),
    S("nick_show_device", accounts::nick_show_device_command, B("show")),
    A_("nick_remove_device", accounts::nick_remove_device_command, T("deviceId")),
    A_("contact_request", accounts::contact_request_command, T("nick"), L("devices"), T("text")),
    S("contact_answer", accounts::contact_answer_command, T("requestId"), B("accept"), L("devices")),
    S("contact_set_devices", accounts::contact_set_devices_command, T("groupId"), L("devices")),
    S("contact_remove", accounts::contact_remove_command, T("groupId")),
    S("contact_safety_code", accounts::contact_safety_code_command, T("groupId")),
    S("contact_block", accounts::contact_block_command, T("nick"), B("blocked")),
};

}  // namespace

// The array has internal linkage, so other files reach it through this function. It also has
// static storage, so the returned span stays valid for the whole run and carries the row count
// with it.
std::span<const CommandSpec> product_command_table() { return kCommands; }

}  // namespace qf::app
