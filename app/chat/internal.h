// Helpers shared by the chat module's files; not part of its face.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/chat/chat.h"
#include "app/clipboard/channel.h"

namespace qf::app::chat {

// The text of a path, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// `text` cut to at most `max_bytes` bytes without splitting a character.
std::string fit_utf8_bytes(std::string text, std::size_t max_bytes);

// The first 8 bytes of an item id with every byte but [0-9A-Za-z-] turned
// into "_", so that an id from another device can name no other folder.
// Identical to the id's prefix for UUID texts.
std::string attachment_prefix(std::string_view id);

// True when `path` names an entry directly inside the files folder: the only
// files eviction and delete_chat remove.
bool is_attachment_path(const std::filesystem::path& files_dir, std::string_view path);

// Reads the clipboard through its thread as one job on the blocking pool
// (the read may wait 20 s, too long for a runtime worker). The content,
// nothing, or the read's error text; a job that failed gives a text saying
// so.
asio::awaitable<TextResult<std::optional<clipboard::ClipContent>>> read_clipboard_off_runtime(
    AppHandle app, const clipboard::ClipboardSender& tx);

// The hooks this device was given (empty ones before set_chat_hooks).
const ChatHooks& chat_hooks(AppState& state);

// Offers the text to the assistant hook, when one is set.
void offer_to_assistant(AppHandle app, std::string_view group_id, std::string_view text);

}  // namespace qf::app::chat
