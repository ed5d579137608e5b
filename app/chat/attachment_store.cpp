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

// How the first bytes of a file a user views must look for the desktop to
// take it for the type its extension names. The desktop's opener may judge
// by the content rather than the name: a "report.pdf" holding a web page,
// or a "notes.txt" with a tag in its first kilobytes, opens in the browser.
enum class Start {
  kText,          // no NUL byte, no "#!", nothing that reads as a tag ("<" and a letter, "!", "?" or "/")
  kPicture,       // PNG, JPEG, GIF, WebP or BMP (image::sniff_format)
  kIsoMedia,      // "ftyp" at offset 4: MP4, M4A, MOV, 3GP, HEIF, AVIF
  kTiff,
  kPdf,
  kMp3,
  kWave,
  kAvi,
  kFlac,
  kOgg,
  kAdts,          // raw AAC
  kMatroska,      // MKV, WebM
  kMpeg,          // MPEG program or video stream
  kOpenDocument,  // a ZIP whose first entry says "mimetype" and an OpenDocument type
  kOfficeXml,     // a ZIP whose first entry is an Office Open XML part
  kRtf,
};

struct ViewedType {
  std::string_view extension;
  Start start;
};

// The types a received file may open as, in the program the desktop picks:
// pictures, PDF, plain text, audio, video and office documents. Every other
// file is shown in its folder, above all those that run code or open a
// browser page (web pages, SVG, desktop entries, scripts, programs), and so
// is one of these whose first bytes are not its type's.
constexpr std::array<ViewedType, 42> kViewedTypes = {{
    {"png", Start::kPicture}, {"jpg", Start::kPicture}, {"jpeg", Start::kPicture}, {"gif", Start::kPicture},
    {"webp", Start::kPicture}, {"bmp", Start::kPicture}, {"heic", Start::kIsoMedia}, {"heif", Start::kIsoMedia},
    {"avif", Start::kIsoMedia}, {"tif", Start::kTiff}, {"tiff", Start::kTiff}, {"pdf", Start::kPdf},
    {"txt", Start::kText}, {"text", Start::kText}, {"log", Start::kText}, {"csv", Start::kText},
    {"md", Start::kText}, {"mp3", Start::kMp3}, {"wav", Start::kWave}, {"flac", Start::kFlac},
    {"ogg", Start::kOgg}, {"oga", Start::kOgg}, {"opus", Start::kOgg}, {"m4a", Start::kIsoMedia},
    {"aac", Start::kAdts}, {"mp4", Start::kIsoMedia}, {"m4v", Start::kIsoMedia}, {"mov", Start::kIsoMedia},
    {"3gp", Start::kIsoMedia}, {"mkv", Start::kMatroska}, {"webm", Start::kMatroska}, {"avi", Start::kAvi},
    {"ogv", Start::kOgg}, {"mpg", Start::kMpeg}, {"mpeg", Start::kMpeg}, {"docx", Start::kOfficeXml},
    {"xlsx", Start::kOfficeXml}, {"pptx", Start::kOfficeXml}, {"odt", Start::kOpenDocument},
    {"ods", Start::kOpenDocument}, {"odp", Start::kOpenDocument}, {"rtf", Start::kRtf},
}};

// How much of a file is looked at: the desktop's content rules search the
// first 4 KiB for tags.
constexpr std::size_t kHeadBytes = 8 * 1024;

std::string read_head(const fs::path& path) {
  std::string head(kHeadBytes, '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  return head;
}

// The byte at `at`, 0 past the end.
unsigned byte_at(std::string_view head, std::size_t at) {
  return head.size() > at ? static_cast<unsigned char>(head[at]) : 0u;
}

bool byte_is(std::string_view head, std::size_t at, unsigned char value) {
  return head.size() > at && byte_at(head, at) == value;
}

bool reads_as_plain_text(std::string_view head) {
  if (head.find('\0') != std::string_view::npos || head.starts_with("#!")) return false;
  for (std::size_t at = head.find('<'); at != std::string_view::npos; at = head.find('<', at + 1)) {
    if (at + 1 == head.size()) break;
    const char next = head[at + 1];
    const bool letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
    if (letter || next == '!' || next == '?' || next == '/') return false;
  }
  return true;
}

bool starts_as(Start start, std::string_view head) {
  const auto at = [&](std::size_t offset, std::string_view magic) {
    return head.substr(std::min(offset, head.size())).starts_with(magic);
  };
  switch (start) {
    case Start::kText: return reads_as_plain_text(head);
    case Start::kPicture: return image::sniff_format(crypto::as_bytes(head)) != image::Format::kUnknown;
    case Start::kIsoMedia: return at(4, "ftyp");
    case Start::kTiff: return at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4));
    case Start::kPdf: return at(0, "%PDF-");
    case Start::kMp3: return at(0, "ID3") || (byte_is(head, 0, 0xFF) && (byte_at(head, 1) & 0xE0) == 0xE0);
    case Start::kWave: return at(0, "RIFF") && at(8, "WAVE");
    case Start::kAvi: return at(0, "RIFF") && at(8, "AVI ");
    case Start::kFlac: return at(0, "fLaC");
    case Start::kOgg: return at(0, "OggS");
    case Start::kAdts: return byte_is(head, 0, 0xFF) && (byte_at(head, 1) & 0xF6) == 0xF0;
    case Start::kMatroska: return at(0, "\x1A\x45\xDF\xA3");
    case Start::kMpeg:
      return at(0, std::string_view("\0\0\x01\xBA", 4)) || at(0, std::string_view("\0\0\x01\xB3", 4));
    // The first entry's name follows the ZIP's 30-byte local header; any
    // other archive (a Java one among them) is no document.
    case Start::kOpenDocument: return at(0, "PK\x03\x04") && at(30, "mimetypeapplication/vnd.oasis.opendocument.");
    case Start::kOfficeXml:
      return at(0, "PK\x03\x04") &&
             (at(30, "[Content_Types].xml") || at(30, "_rels/") || at(30, "docProps/") || at(30, "word/") ||
              at(30, "xl/") || at(30, "ppt/"));
    case Start::kRtf: return at(0, "{\\rtf");
  }
  return false;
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

bool opens_in_its_program(const fs::path& path) {
  const std::string ext = lower_extension(path);
  const auto type = std::find_if(kViewedTypes.begin(), kViewedTypes.end(),
                                 [&](const ViewedType& t) { return t.extension == ext; });
  return type != kViewedTypes.end() && starts_as(type->start, read_head(path));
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
  // A file opens only as a type a user views, and only when it is what it
  // shows: any other is shown in its folder, so that nothing a member sent
  // is started as a program or opened as a web page.
  if (!reveal && !opens_in_its_program(*path)) {
    lg().info("showing a chat file in its folder instead of opening it");
    reveal = true;
  }
  auto failed = reveal ? opener.reveal_path(text) : opener.open_path(text);
  if (failed) return Unexpected{std::move(*failed)};
  return {};
}

}  // namespace qf::app::chat
