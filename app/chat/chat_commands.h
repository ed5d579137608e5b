// The interface's chat commands: posting a text or a file, the chat view,
// reactions and read marks; the file of a stored item (full-size picture,
// copy to the clipboard, opening); putting local files, uploads and the
// clipboard's content into a chat. The bodies only read their arguments
// and turn the results of the functions here and of the chat module into
// replies.
//
// Files leave "chat/files" only as copies in the user's private temporary
// root ("Quillfern-copy", 0700 folders, 0600 files, links never followed),
// and reach the desktop only through the shell's Opener: a file is never
// run by this program nor passed through a command line, and only one of a
// type a user views, whose first bytes are that type's, is opened in its
// program (opens_in_its_program); any other is shown in its folder.
//
// Thread safety: the functions may run on any thread that may block (the
// clipboard requests wait up to 20 s); they take the chat lock themselves
// and never hold it across a file or clipboard step. Synchronous bodies run
// on the main thread, except those that store or copy a file (send_chat_text,
// send_chat_file), which run on the blocking pool; copy_chat_item is
// asynchronous.
//
// Errors: the texts of send_chat_message; send_chat_file also "нет данных
// файла" (the body is not raw bytes) and "нет группы" (no usable
// "x-group-id" header); the texts below; the clipboard's texts; the
// operating system's text "<description> (os error N)".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/chat/chat.h"
#include "app/commands/commands.h"

namespace qf::app::chat {

inline constexpr std::string_view kItemNotFound = "сообщение не найдено";
inline constexpr std::string_view kFileNotHere = "файла нет на этом устройстве";
inline constexpr std::string_view kFileNotFound = "файл не найден";
inline constexpr std::string_view kNotDownloaded = "файл ещё не загружен";
inline constexpr std::string_view kImageTooLarge = "картинка слишком большая для просмотра";
inline constexpr std::string_view kNothingToCopy = "здесь нечего копировать — откройте файл";
inline constexpr std::string_view kClipboardEmpty = "буфер пуст (или там пароль — такое не отправляется)";
// The private temporary folders (see platform::private_temp_dir).
inline constexpr std::string_view kCopyFolder = "Quillfern-copy";
inline constexpr std::string_view kPasteFolder = "Quillfern-paste";
// The largest picture chat_image serves (40 MiB).
inline constexpr std::uint64_t kMaxImageViewBytes = 41'943'040;

// ---------------------------------------------------------------------------
// The file of a stored item

// The local file of the group's first item with this id: "сообщение не
// найдено", "файла нет на этом устройстве", or "файл не найден" when the
// record's path is outside "chat/files" (compared by whole components, no
// ".." after them) or nothing is there. Takes the chat lock itself: never
// call it holding that lock.
TextResult<std::filesystem::path> find_chat_file(AppState& state, std::string_view group_id, std::string_view id);

// The whole file as "data:<media type>;base64,…": the type from the bytes
// (PNG, JPEG, GIF, WebP, BMP), else from the extension ("heic"/"heif" give
// image/heic, anything unknown image/jpeg). Above `max_bytes`:
// "картинка слишком большая для просмотра".
TextResult<std::string> chat_image_url(AppState& state, std::string_view group_id, std::string_view id,
                                       std::uint64_t max_bytes = kMaxImageViewBytes);

// Puts the item on the clipboard without recording or sharing it: a file
// as a file list holding its copy in "Quillfern-copy/<id prefix>/<name>"
// (made once, then reused while it holds the item's bytes; when another
// file is there, the next folder of the item's names: the whole id, then
// numbered), a picture as PNG and bitmap (decoded in the picture decoder,
// app/pictures, in this device's turns, the wait holding no thread: the
// text of its refusal when it does not decode), any other kind its text.
asio::awaitable<TextResult<void>> copy_chat_item(AppHandle app, std::string group_id, std::string id);

// Opens the item's file with its default application, or shows it in its
// folder (`reveal`, and always for a file that does not open in its
// program).
TextResult<void> open_chat_file(AppState& state, Opener& opener, std::string_view group_id, std::string_view id,
                                bool reveal);

// The name of a file's copy (storage::clean_file_name): control characters
// and <>:/\|?*" become "_"; a blank result, "." or ".." becomes "file"; no
// cut.
std::string copy_file_name(std::string_view name);

// True for a file the desktop may open in its program: its extension names
// a type a user views (pictures, PDF, plain text, audio, video, office
// documents) and its first bytes are that type's, as the desktop's opener,
// which may judge by the content, sees them. False for every other file, a
// web page, an SVG picture, a desktop entry, a script or a program among
// them, and for one that cannot be read.
bool opens_in_its_program(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Files into a chat

// Posts each file in order, one item each, the trimmed caption on the last
// one only. Stops at the first failure: "«{path}» — это папка; отправлять
// можно только файлы", "{path}: {os text}", "файл больше 100 МБ", or the
// posting's error. Items posted before a failure stay.
TextResult<void> send_paths_to_chat(AppHandle app, std::string_view group_id, const std::vector<std::string>& paths,
                                    const std::optional<std::string>& caption);

// Posts one uploaded file: "файл повреждён: …" for bad base64, the size
// sentence above 100 MiB, else the posting's result.
TextResult<void> send_file_b64_to_chat(AppHandle app, std::string_view group_id, std::string name,
                                       std::string_view data, const std::optional<std::string>& caption);

// Posts what the clipboard holds (read on the blocking pool): a text as
// is, a picture as "Снимок HH-MM-SS.png", files through send_paths_to_chat.
asio::awaitable<TextResult<void>> send_clipboard_to_chat(AppHandle app, std::string_view group_id);

// The clipboard as paths to attach (read on the blocking pool): a file
// list's regular files in order; with `images`, a picture written to a new
// folder of its own in "Quillfern-paste" as "Снимок HH-MM-SS.png"; else
// nothing.
asio::awaitable<TextResult<std::vector<std::string>>> paste_clipboard_files(AppHandle app, bool images);

// The value of a raw-body request header: only visible ASCII and tabs
// (anything else counts as absent), "%" with two hex digits decoded, every
// other byte kept, the result read as UTF-8 with bad sequences replaced.
std::optional<std::string> decode_request_header(std::optional<std::string_view> raw_value);

// The decoded header of the call (see decode_request_header).
std::optional<std::string> request_header(const commands::Args& args, std::string_view name);

// send_chat_text {groupId, text}, react_chat {groupId, id, emoji},
// mark_chat_read {groupId} -> null; send_chat_file (raw body, headers
// "x-group-id", "x-file-name", "x-caption") -> null; get_chat {groupId} ->
// the items with their reactions.
commands::CommandOutcome send_chat_text_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome send_chat_file_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome get_chat_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome react_chat_command(commands::CommandEnv& env, const commands::Args& args);
commands::CommandOutcome mark_chat_read_command(commands::CommandEnv& env, const commands::Args& args);
// chat_image {groupId, id} -> the data URL; copy_chat_item {groupId, id} ->
// ""; open_chat_file {groupId, id, reveal} -> null.
commands::CommandOutcome chat_image_command(commands::CommandEnv& env, const commands::Args& args);
asio::awaitable<commands::CommandOutcome> copy_chat_item_command(commands::CommandEnv& env, commands::Args args);
commands::CommandOutcome open_chat_file_command(commands::CommandEnv& env, const commands::Args& args);
// send_chat_paths {groupId, paths, caption?} (window "main" only),
// send_chat_file_b64 {groupId, name, data, caption?}, send_chat_clipboard
// {groupId} -> null.
asio::awaitable<commands::CommandOutcome> send_chat_paths_command(commands::CommandEnv& env, commands::Args args);
asio::awaitable<commands::CommandOutcome> send_chat_file_b64_command(commands::CommandEnv& env, commands::Args args);
asio::awaitable<commands::CommandOutcome> send_chat_clipboard_command(commands::CommandEnv& env, commands::Args args);
// paste_files {images} -> the paths as a JSON array.
asio::awaitable<commands::CommandOutcome> paste_files_command(commands::CommandEnv& env, commands::Args args);

}  // namespace qf::app::chat
