// Files into a chat: local paths, an upload in base64 and the clipboard's
// content, each file posted as an item of its own.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/chat_commands.h"
#include "app/chat/internal.h"
#include "app/clipboard/clipboard.h"
#include "app/platform/paths.h"
#include "app/platform/private_dir.h"
#include "app/runtime/blocking.h"
#include "app/storage/atomic_file.h"
#include "app/storage/file_read.h"
#include "core/crypto/encoding.h"
#include "core/text/unicode.h"
#include "core/time/time_text.h"

namespace qf::app::chat {

namespace fs = std::filesystem;

namespace {

// Posts with default options, so the item has no author and counts as the user's own: storing it
// moves the chat's read mark, and its text is offered to the assistant. Only the error comes back;
// the stored record is dropped. The whole send, with its disk writes and preview, runs on the
// calling thread.
TextResult<void> post(AppHandle app, std::string_view group_id, std::string text,
                      std::optional<ChatAttachment> attachment) {
  auto sent = send_chat_message(app, group_id, std::move(text), std::move(attachment), {});
  if (!sent) return Unexpected{std::move(sent.error())};
  return {};
}

// A missing caption and one of nothing but white space both become empty text, which lets
// item_payload move the file's bytes instead of copying them.
std::string trimmed(const std::optional<std::string>& caption) {
  return std::string(text::trim_white_space(caption.value_or("")));
}

}  // namespace

// Answers three ways: an error, an empty optional when the clipboard holds nothing, or the
// content.
asio::awaitable<TextResult<std::optional<clipboard::ClipContent>>> read_clipboard_off_runtime(
    AppHandle app, const clipboard::ClipboardSender& tx) {
  // The job owns a sender of its own, so it outlives nothing it needs.
  auto job = [sender = tx]() { return clipboard::clipboard_read(sender); };
  auto read = co_await blocking_job_result(app.runtime, std::move(job));
  // Two layers can fail: the outer result is the background job's, the inner one the clipboard's
  // own.
  if (!read) co_return Unexpected{"the background clipboard read failed: " + read.error()};
  if (!*read) co_return Unexpected{read->error().detail()};
  co_return std::move(**read);
}

// Posts the files in order and stops at the first failure, so what went before it stays in the
// chat. With a, b and c where b cannot be read, a is posted, c is never tried and the caption is
// not sent. An empty list succeeds and posts nothing.
TextResult<void> send_paths_to_chat(AppHandle app, std::string_view group_id, const std::vector<std::string>& paths,
                                    const std::optional<std::string>& caption) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& given = paths[i];
    const fs::path path(given);
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is refused below like the folder itself.
    if (::stat(path.c_str(), &st) != 0) return Unexpected{fmt::format("{}: {}", given, storage::os_error_text(errno))};
    if (S_ISDIR(st.st_mode)) return Unexpected{fmt::format("«{}» — это папка; отправлять можно только файлы", given)};
    // Refuses a big file before any of it is read. The read carries the same limit, since the file
    // may grow after stat; that case comes back as EFBIG and gets the same message.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentBytes) return Unexpected{file_too_large_error()};
    crypto::Bytes bytes;
    auto read = storage::append_file_bytes(path, kMaxAttachmentBytes, bytes);
    if (!read) {
      if (read.error() == EFBIG) return Unexpected{file_too_large_error()};
      return Unexpected{fmt::format("{}: {}", given, storage::os_error_text(read.error()))};
    }
    // A file name on disk may hold any bytes, so it is repaired to valid UTF-8 before it goes into
    // the item.
    std::string name = text::to_valid_utf8(platform::last_path_component(given));
    if (name.empty()) name = "file";
    // The caption goes with the last file only: of three paths, i = 2 gets it, while 0 and 1 are
    // posted with empty text.
    std::string text = i + 1 == paths.size() ? trimmed(caption) : std::string();
    auto posted = post(app, group_id, std::move(text), ChatAttachment{std::move(name), std::move(bytes)});
    if (!posted) return posted;
  }
  return {};
}

TextResult<void> send_file_b64_to_chat(AppHandle app, std::string_view group_id, std::string name,
                                       std::string_view data, const std::optional<std::string>& caption) {
  auto bytes = crypto::base64_decode_explained(data);
  if (!bytes) return Unexpected{"файл повреждён: " + bytes.error()};
  // The limit applies to the decoded bytes; the base64 text is about a third longer.
  if (bytes->size() > kMaxAttachmentBytes) return Unexpected{file_too_large_error()};
  return post(app, group_id, trimmed(caption), ChatAttachment{std::move(name), std::move(*bytes)});
}

asio::awaitable<TextResult<void>> send_clipboard_to_chat(AppHandle app, std::string_view group_id_view) {
  // Copied before the first co_await: the view's owner may be gone by the time the coroutine
  // resumes.
  const std::string group_id(group_id_view);
  const clipboard::ClipboardSender* tx = app.state.clipboard_tx.get();
  if (!tx) co_return Unexpected{std::string(clipboard::kErrNotReady)};
  auto content = co_await read_clipboard_off_runtime(app, *tx);
  if (!content) co_return Unexpected{std::move(content.error())};
  // An empty clipboard is an error here, while paste_clipboard_files answers it with an empty
  // list.
  if (!*content) co_return Unexpected{std::string(kClipboardEmpty)};
  // Posting reads files and decodes a picture's preview: on the blocking
  // pool, never on a network thread.
  auto job = [app, group_id, content = std::move(**content)]() mutable -> TextResult<void> {
    if (auto* t = std::get_if<clipboard::ClipText>(&content)) return post(app, group_id, t->text, std::nullopt);
    if (auto* p = std::get_if<clipboard::ClipPicture>(&content)) {
      // The time in the name is UTC; the .png ending makes send_chat_message try a preview.
      std::string name = "Снимок " + utc_time_hms(app.state.clock()) + ".png";
      return post(app, group_id, {}, ChatAttachment{std::move(name), std::move(p->bytes)});
    }
    // Text and picture have returned above, so the file list is the alternative left.
    const auto& files = std::get<clipboard::ClipFileList>(content);
    std::vector<std::string> paths;
    paths.reserve(files.paths.size());
    for (const auto& p : files.paths) paths.push_back(clipboard::display_path(p));
    return send_paths_to_chat(app, group_id, paths, std::nullopt);
  };
  co_return co_await on_blocking_pool(app.runtime, std::move(job));
}

// Posts nothing: it answers with paths. Copied files keep their own paths, and a picture is first
// written to a temporary file, but only when `images` is set.
asio::awaitable<TextResult<std::vector<std::string>>> paste_clipboard_files(AppHandle app, bool images) {
  using Paths = std::vector<std::string>;
  const clipboard::ClipboardSender* tx = app.state.clipboard_tx.get();
  if (!tx) co_return Unexpected{std::string(clipboard::kErrNotReady)};
  auto content = co_await read_clipboard_off_runtime(app, *tx);
  if (!content) co_return Unexpected{std::move(content.error())};
  if (!*content || std::holds_alternative<clipboard::ClipText>(**content)) co_return Paths{};
  if (auto* files = std::get_if<clipboard::ClipFileList>(&**content)) {
    Paths out;
    for (const auto& p : files->paths) {
      struct stat st {};
      // Folders, special files and paths that cannot be examined are skipped silently, whereas
      // send_paths_to_chat stops at them with an error.
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(clipboard::display_path(p));
    }
    co_return out;
  }
  if (!images) co_return Paths{};
  const auto& picture = std::get<clipboard::ClipPicture>(**content);
  // Each paste gets a folder of its own: two pastes in one second keep the
  // same visible name but never share a file.
  auto folder = platform::private_temp_dir(app.state.module_state<platform::PrivateTempBase>().base, kPasteFolder);
  if (!folder) co_return Unexpected{storage::os_error_text(folder.error())};
  auto unique = platform::unique_private_dir(*folder);
  if (!unique) co_return Unexpected{storage::os_error_text(unique.error())};
  const fs::path path = *unique / ("Снимок " + utc_time_hms(app.state.clock()) + ".png");
  auto written = storage::write_private_file(
      path, std::string_view(reinterpret_cast<const char*>(picture.bytes.data()), picture.bytes.size()));
  if (!written) co_return Unexpected{storage::os_error_text(written.error())};
  co_return Paths{clipboard::display_path(path)};
}

}  // namespace qf::app::chat
