// The chat's attachment store, "chat/files": writing a sent or received
// file under a name of its own, removing it, and the lookup that keeps every
// command inside the folder; the full-size picture, the copy to the
// clipboard and the hand-off to the desktop's opener.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/chat_commands.h"
#include "app/chat/internal.h"
#include "app/clipboard/clipboard.h"
#include "app/image/image.h"
#include "app/pictures/pictures.h"
#include "app/runtime/blocking.h"
#include "app/platform/private_dir.h"
#include "app/storage/atomic_file.h"
#include "app/storage/file_read.h"
#include "core/crypto/encoding.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::chat {

namespace fs = std::filesystem;

namespace {

// Attachment names stay within the file system's 255-byte names: the stem
// keeps at most this many bytes, the whole cleaned id at most 64.
constexpr std::size_t kMaxAttachmentStemBytes = 180;
constexpr std::size_t kMaxCleanIdBytes = 64;

bool id_byte_kept(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

std::string clean_id(std::string_view id, std::size_t max_bytes) {
  std::string out(id.substr(0, max_bytes));
  for (char& c : out) {
    if (!id_byte_kept(c)) c = '_';
  }
  return out;
}

// The names an item's own file or folder goes under, tried in turn: the
// id's prefix, then the whole cleaned id, then that numbered.
std::string item_name(std::string_view id, unsigned n) {
  if (n == 0) return attachment_prefix(id);
  const std::string whole = clean_id(id, kMaxCleanIdBytes);
  return n == 1 ? whole : fmt::format("{}-{}", whole, n);
}

}  // namespace

std::string attachment_prefix(std::string_view id) { return clean_id(id, 8); }

// Writes an item's attachment under the first free name: "<id prefix>-
// <stem>", else names of its own, so a later item never replaces (and its
// eviction never deletes) another item's file. A name counts as taken when
// creating its file finds anything there (a file, a folder, a link); two
// writes at once therefore never share one.
Result<std::filesystem::path, int> write_attachment(const std::filesystem::path& files_dir, std::string_view id,
                                                    std::string_view file_name, crypto::ByteView bytes,
                                                    const AttachmentWriter& write) {
  const std::string stem = chat_file_stem(file_name, kMaxAttachmentStemBytes);
  // Bounded: past this many taken names the last error stands.
  constexpr unsigned kMaxTries = 1000;
  int last_error = EEXIST;
  for (unsigned n = 0; n <= kMaxTries; ++n) {
    const std::filesystem::path path = files_dir / (item_name(id, n) + "-" + stem);
    auto written = write(path, bytes);
    if (written) return path;
    last_error = written.error();
    if (last_error != EEXIST) break;
  }
  return Unexpected<int>{last_error};
}

Result<void, int> write_new_file(const std::filesystem::path& path, crypto::ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = storage::write_private_file(path, text, storage::PrivateFileOptions{0600, true});
  if (!written && written.error() != EEXIST) {
    // The file is ours (created just now): a partial one is not left behind.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return written;
}

void remove_attachment(const std::filesystem::path& files_dir, const std::optional<std::string>& path) {
  if (!path || !is_attachment_path(files_dir, *path)) return;
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(*path), ignored);
}

bool is_attachment_path(const std::filesystem::path& files_dir, std::string_view path) {
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  const std::filesystem::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return false;
  return p.parent_path() == files_dir.lexically_normal();
}

std::string file_too_large_error() { return fmt::format("файл больше {} МБ", kMaxAttachmentMib); }

std::string save_file_error(std::string_view os_text) { return fmt::format("не удалось сохранить файл: {}", os_text); }

namespace {

spdlog::logger& lg() { return log::get("chat"); }

std::string os_text(int code) { return storage::os_error_text(code); }

// A copy of the first record with this id, taken under the chat lock.
std::optional<ChatRecord> find_record(AppState& state, std::string_view group_id, std::string_view id) {
  return with_chat(state, group_id, [id](const GroupChat& chat) -> std::optional<ChatRecord> {
    for (const ChatRecord& r : chat.messages) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  });
}

// True when `path` begins with every component of `folder` and no later
// component climbs back out of it.
bool inside_folder(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  for (; p != path.end(); ++p) {
    if (*p == "..") return false;
  }
  return true;
}

TextResult<crypto::Bytes> read_whole(const fs::path& path, std::uint64_t max_bytes) {
  crypto::Bytes bytes;
  auto read = storage::append_file_bytes(path, max_bytes, bytes);
  if (!read) return Unexpected{os_text(read.error())};
  return bytes;
}

// The extension without its dot, as text, ASCII letters lower-cased.
std::string lower_extension(const fs::path& path) {
  std::string ext = text::to_valid_utf8(path.extension().string());
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return text::ascii_lower(ext);
}

std::string media_type_by_extension(const fs::path& path) {
  const std::string ext = lower_extension(path);
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "webp") return "image/webp";
  if (ext == "heic" || ext == "heif") return "image/heic";
  return "image/jpeg";
}

// The picture's own format decides; bytes no picture format claims (a
// document, HEIC) fall back to the extension.
std::string media_type_of(const fs::path& path, crypto::ByteView bytes) {
  switch (image::sniff_format(bytes)) {
    case image::Format::kPng: return "image/png";
    case image::Format::kJpeg: return "image/jpeg";
    case image::Format::kGif: return "image/gif";
    case image::Format::kWebp: return "image/webp";
    case image::Format::kBmp: return "image/bmp";
    case image::Format::kUnknown: break;
  }
  return media_type_by_extension(path);
}

// Extensions of files that run something when the desktop opens them.
constexpr std::array<std::string_view, 24> kRunnableExtensions = {
    "desktop", "sh",  "bash", "zsh", "csh", "ksh", "fish", "py",  "pl",      "rb",  "php", "js",
    "jar",     "run", "bin",  "appimage", "exe", "com", "bat", "cmd", "ps1", "vbs", "msi", "deb"};

bool runnable_by_content(const fs::path& path) {
  std::array<char, 4> buf{};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  const std::string_view start(buf.data(), n);
  return start.starts_with("#!") || start.starts_with("\x7f" "ELF") || start.starts_with("MZ");
}

// Copies of an item go here: the private root's "Quillfern-copy", one
// folder per item, named as its attachment is (item_name's n-th name).
TextResult<fs::path> copy_folder(AppState& state, std::string_view id, unsigned n) {
  const fs::path base = state.module_state<platform::PrivateTempBase>().base;
  auto root = platform::private_temp_dir(base, kCopyFolder);
  if (!root) return Unexpected{os_text(root.error())};
  const fs::path folder = *root / item_name(id, n);
  auto ok = platform::ensure_private_dir(folder);
  if (!ok) return Unexpected{os_text(ok.error())};
  return folder;
}

// Whether the file at `path` holds exactly `bytes`, read a piece at a time.
bool holds_bytes(const fs::path& path, crypto::ByteView bytes) {
  auto file = storage::FilePieces::open(path, bytes.size());
  if (!file || file->size() != bytes.size()) return false;
  std::vector<std::uint8_t> piece(std::min<std::size_t>(bytes.size(), 1 << 16));
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = file->read(piece);
    if (!n || *n == 0) return false;
    if (!std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n), bytes.begin() + done)) return false;
    done += *n;
  }
  return true;
}

TextResult<void> write_clipboard(AppState& state, clipboard::ClipContent content) {
  auto written = clipboard::clipboard_write_if_ready(state.clipboard_tx.get(), std::move(content), false);
  if (!written) return Unexpected{written.error().detail()};
  return {};
}

// Copies the file into the item's copy folder and puts that copy on the
// clipboard as a file list. A copy already there is reused while it holds
// this item's bytes. One that does not belongs to another item whose id
// starts the same (or to another group's item under this id), or was
// changed since: it stays as it is, since a paste may still point at it,
// and the copy goes to the item's next folder name.
TextResult<void> copy_file_item(AppState& state, std::string_view group_id, const ChatRecord& record) {
  auto source = find_chat_file(state, group_id, record.id);
  if (!source) return Unexpected{std::move(source.error())};
  auto bytes = read_whole(*source, kMaxAttachmentBytes);
  if (!bytes) return Unexpected{std::move(bytes.error())};
  const std::string name = copy_file_name(record.file_name.value_or("file"));
  // Bounded: past this many folders of other copies the error stands.
  constexpr unsigned kMaxFolders = 1000;
  std::optional<fs::path> copied;
  for (unsigned n = 0; n < kMaxFolders && !copied; ++n) {
    auto folder = copy_folder(state, record.id, n);
    if (!folder) return Unexpected{std::move(folder.error())};
    fs::path target = *folder / name;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      // Only a file of ours is reused; a link planted there is never handed on.
      if (!S_ISREG(st.st_mode)) return Unexpected{os_text(S_ISLNK(st.st_mode) ? ELOOP : EISDIR)};
      if (holds_bytes(target, *bytes)) copied = std::move(target);
    } else if (errno == ENOENT) {
      auto written = storage::write_private_file(
          target, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), {.exclusive = true});
      if (!written) return Unexpected{os_text(written.error())};
      copied = std::move(target);
    } else {
      return Unexpected{os_text(errno)};
    }
  }
  if (!copied) return Unexpected{os_text(EEXIST)};
  const fs::path target = std::move(*copied);
  auto& report = state.module_state<clipboard::FileCopyReport>();
  report.clear();
  auto done = write_clipboard(state, clipboard::ClipFileList{{target}});
  if (!done) return done;
  const std::string account = report.get();
  if (!account.empty()) lg().info("file copy: {}", account);
  return {};
}

// A chat picture is decoded in the picture decoder, whoever posted it (its
// bytes came from another device, or from a file of any origin), in this
// device's turns, and put on the clipboard as PNG and bitmap made here from
// its checked pixels. The waits for its turn hold no thread; the file read,
// the encoding and the clipboard's wait run on the blocking pool.
asio::awaitable<TextResult<void>> copy_image_item(AppHandle app, std::string group_id, ChatRecord record) {
  auto read = [&state = app.state, &group_id, &record]() -> TextResult<crypto::Bytes> {
    auto path = find_chat_file(state, group_id, record.id);
    if (!path) return Unexpected{std::move(path.error())};
    return read_whole(*path, kMaxAttachmentBytes);
  };
  TextResult<crypto::Bytes> bytes = co_await on_blocking_pool(app.runtime, std::move(read));
  if (!bytes) co_return Unexpected{std::move(bytes.error())};
  const pictures::PictureJob job{pictures::PictureJob::Kind::kPixels, 0, false};
  auto decoded = co_await pictures::decode_local_picture(app, *bytes, job);
  if (!decoded) co_return Unexpected{decoded.error().detail()};
  auto put = [&state = app.state, picture = std::move(*decoded->pixels)]() -> TextResult<void> {
    auto png = image::encode_png(picture);
    if (!png) return Unexpected{png.error().detail()};
    auto dib = image::encode_dibv5(picture);
    if (!dib) return Unexpected{dib.error().detail()};
    const auto* tx = state.clipboard_tx.get();
    if (tx == nullptr) return Unexpected{std::string(clipboard::kErrNotReady)};
    clipboard::ClipPicture clip{*png, picture.width, picture.height};
    auto written = clipboard::clipboard_write_encoded(
        *tx, std::move(clip), clipboard::EncodedPicture{std::move(*png), std::move(*dib)}, false);
    if (!written) return Unexpected{written.error().detail()};
    return {};
  };
  co_return co_await on_blocking_pool(app.runtime, std::move(put));
}

}  // namespace

std::string copy_file_name(std::string_view name) {
  // Not cut: a copy keeps the name the chat shows, whole.
  return storage::clean_file_name(name, storage::FileNameRule{
                                            .keep = storage::NameChars::kAllButReserved,
                                            .max_bytes = storage::kNoNameLimit,
                                            .blank_is_empty = true,
                                        });
}

bool is_runnable_file(const fs::path& path) {
  const std::string ext = lower_extension(path);
  if (!ext.empty() && std::find(kRunnableExtensions.begin(), kRunnableExtensions.end(), ext) != kRunnableExtensions.end()) {
    return true;
  }
  return runnable_by_content(path);
}

TextResult<fs::path> find_chat_file(AppState& state, std::string_view group_id, std::string_view id) {
  const std::optional<ChatRecord> record = find_record(state, group_id, id);
  const fs::path files = chat_files_dir(chat_dir(state));
  if (!record) return Unexpected{std::string(kItemNotFound)};
  if (!record->file_path) return Unexpected{std::string(kFileNotHere)};
  const fs::path path(*record->file_path);
  struct stat st {};
  if (!inside_folder(path, files) || ::stat(path.c_str(), &st) != 0) return Unexpected{std::string(kFileNotFound)};
  return path;
}

TextResult<std::string> chat_image_url(AppState& state, std::string_view group_id, std::string_view id,
                                       std::uint64_t max_bytes) {
  auto path = find_chat_file(state, group_id, id);
  if (!path) return Unexpected{std::move(path.error())};
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return Unexpected{std::string(kNotDownloaded)};
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Unexpected{std::string(kImageTooLarge)};
  crypto::Bytes bytes;
  auto read = storage::append_file_bytes(*path, max_bytes, bytes);
  if (!read) {
    // A file that grew past the limit since it was measured.
    if (read.error() == EFBIG) return Unexpected{std::string(kImageTooLarge)};
    return Unexpected{os_text(read.error())};
  }
  std::string url = "data:" + media_type_of(*path, bytes) + ";base64,";
  url += crypto::base64_encode(bytes);
  return url;
}

asio::awaitable<TextResult<void>> copy_chat_item(AppHandle app, std::string group_id, std::string id) {
  AppState& state = app.state;
  auto record = find_record(state, group_id, id);
  if (!record) co_return Unexpected{std::string(kItemNotFound)};
  if (!state.clipboard_tx.get()) co_return Unexpected{std::string(clipboard::kErrNotReady)};
  if (record->kind == "image") co_return co_await copy_image_item(app, std::move(group_id), std::move(*record));
  // Files are copied and the clipboard waited for on the blocking pool.
  auto copy = [&state, &group_id, &record]() -> TextResult<void> {
    if (record->kind == "file") return copy_file_item(state, group_id, *record);
    if (record->text.empty()) return Unexpected{std::string(kNothingToCopy)};
    return write_clipboard(state, clipboard::ClipText{record->text});
  };
  co_return co_await on_blocking_pool(app.runtime, std::move(copy));
}

TextResult<void> open_chat_file(AppState& state, Opener& opener, std::string_view group_id, std::string_view id,
                                bool reveal) {
  auto path = find_chat_file(state, group_id, id);
  if (!path) return Unexpected{std::move(path.error())};
  const std::string text = path->string();
  // A file another member sent is never started as a program: such files
  // are only shown in their folder.
  if (!reveal && is_runnable_file(*path)) {
    lg().info("showing a runnable chat file in its folder instead of opening it");
    reveal = true;
  }
  auto failed = reveal ? opener.reveal_path(text) : opener.open_path(text);
  if (failed) return Unexpected{std::move(*failed)};
  return {};
}

}  // namespace qf::app::chat
