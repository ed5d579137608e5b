// The bodies of the control methods and the pieces they are built from.
//
// Every method takes the application handle and the request's "params"
// (nullptr when absent) and answers one JSON value or one error text; the
// dispatcher (dispatch.cpp) calls them after its access gate. Waiting
// methods (receive, chat_read, ask_human) suspend on the state's notifiers
// and hold no lock and no thread while they wait; clipboard calls, picture
// decoding and file reads run on the runtime's blocking pool.
//
// Thread safety: every function may run on any thread, several at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/chat.h"
#include "app/clipsync/clipsync.h"
#include "app/control/method_support.h"
#include "app/image/image.h"

namespace qf::app::control {

// ---------------------------------------------------------------------------
// Device and group methods

asio::awaitable<ControlOutcome> status_method(AppHandle app, const json::Value* params);
asio::awaitable<ControlOutcome> groups_method(AppHandle app, const json::Value* params);

// ---------------------------------------------------------------------------
// Clipboard methods

asio::awaitable<ControlOutcome> copy_method(AppHandle app, const json::Value* params);
asio::awaitable<ControlOutcome> paste_method(AppHandle app, const json::Value* params);
asio::awaitable<ControlOutcome> history_method(AppHandle app, const json::Value* params);

inline constexpr std::string_view kNeedTextOrImage = "нужен text или image_path";
// The folder of pictures answered to agents, directly in the data folder.
inline constexpr std::string_view kAgentCacheFolder = "agent-cache";
// Previews in the history list keep this many characters.
inline constexpr std::size_t kHistoryPreviewChars = 200;

// The picture at `path` (used as given), decoded by the picture decoder
// (app/pictures, in this device's turns) as the format its file name's
// extension names, under the image module's pixel cap. Failure: "не удалось
// открыть картинку {}: {}" with the path and the reason.
asio::awaitable<Result<image::Image, std::string>> open_agent_image(AppHandle app, std::string path);

// "<data>/agent-cache/<stem>.png" where the stem keeps only [0-9A-Za-z_-]
// (anything else becomes "_"), so an item id from another device can never
// name a file elsewhere; none when the joined path would leave the folder.
std::optional<std::filesystem::path> agent_cache_path(const std::filesystem::path& data_dir, std::string_view stem);

// The content reply: {"kind":"empty"}, text, files, or a picture written to
// agent-cache (failures ignored) and answered inline as Base64.
json::Value save_agent_file(const std::filesystem::path& data_dir, std::string_view stem,
                            const std::optional<clipboard::ClipContent>& content);

// The first `limit` history entries as the agent lists them.
json::Value agent_history_json(const std::vector<clipsync::HistoryEntry>& entries, std::uint64_t limit);

// ---------------------------------------------------------------------------
// Agent channel methods

asio::awaitable<ControlOutcome> send_method(AppHandle app, const json::Value* params);
asio::awaitable<ControlOutcome> receive_method(AppHandle app, const json::Value* params);

// ---------------------------------------------------------------------------
// Chat methods

asio::awaitable<ControlOutcome> chat_read_method(AppHandle app, const json::Value* params);
asio::awaitable<ControlOutcome> chat_send_method(AppHandle app, const json::Value* params);
asio::awaitable<ControlOutcome> ask_human_method(AppHandle app, const json::Value* params);

inline constexpr std::string_view kNeedQuestion = "нужен question";
inline constexpr std::string_view kAskHumanHint =
    "Человек пока не ответил. Позже вызовите marlicot_chat_read с after=cursor и wait_seconds, чтобы дождаться "
    "ответа.";
// The addressee of a question to the people of the group.
inline constexpr std::string_view kHumanAddressee = "human";

// Whether the agent `agent_name` on this device (`me`) sees `record`: never
// its own (same device, same author name); with `addressed_to_me` only
// records whose "to" equals the name in any ASCII case, or whose text,
// lower-cased, holds "@" and the lower-cased name.
bool record_is_for_agent(std::string_view me, std::string_view agent_name, bool addressed_to_me,
                         const chat::ChatRecord& record);

// The agent's view of one record.
json::Value agent_message_json(const chat::ChatRecord& record, std::string_view me);

// What one look at a chat found: the records that passed, and the chat's
// counter read under the same lock.
struct ChatLook {
  std::vector<chat::ChatRecord> records;
  std::uint64_t next_seq = 0;
};

// Records after `cursor` passing `keep`, waiting up to `wait` for some on
// the state's chat notifier: register, look, wait; one last look at the
// deadline.
asio::awaitable<ChatLook> wait_for_chat(AppState& state, std::string group_id, std::uint64_t cursor,
                                        std::function<bool(const chat::ChatRecord&)> keep, std::chrono::seconds wait);

}  // namespace qf::app::control
