// copy, paste and history: the shared clipboard for agents.
#include <fmt/format.h>

#include "app/clipboard/channel.h"
#include "app/control/methods.h"
#include "app/pictures/pictures.h"
#include "app/runtime/blocking.h"
#include "app/storage/atomic_file.h"
#include "app/storage/file_read.h"
#include "core/crypto/encoding.h"
#include "core/text/unicode.h"

namespace qf::app::control {

namespace fs = std::filesystem;

namespace {

// A picture file an agent names is read up to this size; no picture an
// agent copies comes near it.
constexpr std::uint64_t kMaxAgentImageFileBytes = kMaxAgentFileBytes;

inline constexpr std::string_view kItemNotFound = "элемент не найден";

// The failures of reading, of the format and of decoding all go through here, so each names the
// path the agent gave.
Unexpected<std::string> image_failure(std::string_view path, std::string_view reason) {
  return {fmt::format("не удалось открыть картинку {}: {}", path, reason)};
}

// Explicit ASCII ranges, independent of the locale. Each byte of a character outside ASCII is
// refused by itself, so a two-byte letter becomes two underscores in agent_cache_path.
bool stem_keeps(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

}  // namespace

// Reads the file on the blocking pool, then has it decoded. The path is taken by value because it
// is needed again for the error texts after each wait.
asio::awaitable<Result<image::Image, std::string>> open_agent_image(AppHandle app, std::string path) {
  // The format comes from the name alone; the bytes are not examined for it here.
  const image::Format format = image::format_of_file_name(path);
  // Capturing the path by reference works because this coroutine waits for the job, and its frame
  // keeps the path until then.
  auto read = [&path]() -> Result<crypto::Bytes, std::string> {
    crypto::Bytes bytes;
    if (auto done = storage::append_file_bytes(fs::path(path), kMaxAgentImageFileBytes, bytes); !done) {
      return Unexpected<std::string>{storage::os_error_text(done.error())};
    }
    return bytes;
  };
  auto bytes = co_await on_blocking_pool(app.runtime, std::move(read));
  if (!bytes) co_return image_failure(path, bytes.error());
  // Checked after the read on purpose of order: a missing file with an odd extension is reported
  // as a file that can't be read, not as an unknown format.
  if (format == image::Format::kUnknown) co_return image_failure(path, "unknown image format");
  pictures::PictureJob job{pictures::PictureJob::Kind::kPixels, 0, false};
  job.format = format;
  auto decoded = co_await pictures::decode_local_picture(app, *bytes, job);
  if (!decoded) co_return image_failure(path, decoded.error().detail());
  co_return std::move(*decoded->pixels);
}

// Turns a stem into a file directly inside the cache folder. Dots and slashes become underscores:
// "../a.b" gives "___a_b.png". Different stems can thus meet in one file: "a.b" and "a/b" both
// give "a_b.png".
std::optional<fs::path> agent_cache_path(const fs::path& data_dir, std::string_view stem) {
  std::string safe;
  for (char c : stem) safe.push_back(stem_keeps(c) ? c : '_');
  if (safe.empty()) return std::nullopt;
  const fs::path dir = data_dir / kAgentCacheFolder;
  fs::path file = dir / (safe + ".png");
  // The replaced stem has no separator left, so this is a second guard: should stem_keeps ever let
  // one through, no path outside the folder is returned.
  if (file.parent_path() != dir) return std::nullopt;
  return file;
}

// Builds the reply of both paste and a history item, told apart by `kind`. Only a picture is
// written to disk; text and file paths go into the reply alone.
json::Value save_agent_file(const fs::path& data_dir, std::string_view stem,
                            const std::optional<clipboard::ClipContent>& content) {
  json::Value reply = json::Value::object();
  if (!content) {
    reply.add("kind", json::Value::string("empty"));
    return reply;
  }
  if (const auto* text = std::get_if<clipboard::ClipText>(&*content)) {
    reply.add("kind", json::Value::string("text"));
    reply.add("text", json::Value::string(text->text));
    return reply;
  }
  if (const auto* files = std::get_if<clipboard::ClipFileList>(&*content)) {
    json::Value paths = json::Value::array();
    // JSON needs UTF-8, while a native path may hold other bytes. Such a path is altered here and
    // may no longer open the file it came from.
    for (const auto& p : files->paths) paths.push(json::Value::string(text::to_valid_utf8(p.native())));
    reply.add("kind", json::Value::string("files"));
    reply.add("paths", std::move(paths));
    return reply;
  }
  // The text and file cases have returned above, so a picture is what remains. std::get throws on
  // anything else: another kind of content needs its own branch before this line.
  const auto& picture = std::get<clipboard::ClipPicture>(*content);
  // Stays empty when the stem gives no path; the picture is then only in the reply.
  std::string saved;
  if (auto path = agent_cache_path(data_dir, stem)) {
    // The error code keeps create_directories from throwing. Its value is not looked at, since
    // without the folder the write below fails as well.
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    // A failed write still answers the picture inline, naming the path meant.
    (void)storage::write_private_file(
        *path, std::string_view(reinterpret_cast<const char*>(picture.bytes.data()), picture.bytes.size()));
    saved = text::to_valid_utf8(path->native());
  }
  reply.add("height", json::Value::u64(picture.height));
  reply.add("kind", json::Value::string("image"));
  // Base64 takes four characters for three bytes, so a picture of 3 MB adds about 4 MB to the
  // reply line.
  reply.add("png_base64", json::Value::string(crypto::base64_encode(picture.bytes)));
  reply.add("saved_path", json::Value::string(saved));
  reply.add("width", json::Value::u64(picture.width));
  return reply;
}

json::Value agent_history_json(const std::vector<clipsync::HistoryEntry>& entries, std::uint64_t limit) {
  json::Value items = json::Value::array();
  // Both bounds are needed: the list may be shorter than the limit, and a limit of 0 gives an
  // empty array.
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
    const clipsync::HistoryEntry& e = entries[i];
    json::Value item = json::Value::object();
    item.add("created_at", json::Value::u64(e.created_at));
    item.add("from_device", json::Value::string(e.device_name));
    item.add("id", json::Value::string(e.id));
    item.add("kind", json::Value::string(e.kind));
    item.add("origin", json::Value::string(e.origin));
    item.add("preview", json::Value::string(text::first_chars(e.preview, kHistoryPreviewChars)));
    items.push(std::move(item));
  }
  return items;
}

// Puts text or a picture on the shared clipboard. Only the picture path needs the file and the
// decoder; both then meet in one job that does the writing.
asio::awaitable<ControlOutcome> copy_method(AppHandle app, const json::Value* params) {
  AppState& state = app.state;
  const auto text = control_param_str(params, "text");
  // Text wins when both are given: image_path is then not even looked up, and a wrong path causes
  // no error.
  const auto image_path = text ? std::nullopt : control_param_str(params, "image_path");
  if (!text && !image_path) co_return control_failure(std::string(kNeedTextOrImage));

  // A picture is decoded by the picture decoder, its wait holding no
  // thread. Encoding and the wait for the clipboard thread (up to 20 s)
  // block: they run on the blocking pool, not on a network worker.
  std::optional<image::Image> picture;
  if (image_path) {
    auto opened = co_await open_agent_image(app, *image_path);
    if (!opened) co_return control_failure(opened.error());
    picture = std::move(*opened);
  }
  auto job = [&state, text, picture = std::move(picture)]() -> Result<void, std::string> {
    // May be null while the clipboard is not ready. The text branch passes the pointer on as it
    // is; the picture branch tests it before dereferencing.
    const auto* tx = state.clipboard_tx.get();
    if (text) {
      auto written = clipboard::clipboard_write_if_ready(tx, clipboard::ClipText{*text}, true);
      if (!written) return Unexpected<std::string>{written.error().detail()};
      return {};
    }
    // Both encodings are made before anything is written, so a failure in either leaves the
    // clipboard untouched.
    auto png = image::encode_png(*picture);
    if (!png) return Unexpected<std::string>{png.error().detail()};
    auto dib = image::encode_dibv5(*picture);
    if (!dib) return Unexpected<std::string>{dib.error().detail()};
    if (tx == nullptr) return Unexpected<std::string>{std::string(clipboard::kErrNotReady)};
    // The PNG is copied here because the next statement moves it away. Building the clip inside
    // that call would leave copy and move in no fixed order.
    clipboard::ClipPicture clip{*png, picture->width, picture->height};
    auto written = clipboard::clipboard_write_encoded(*tx, std::move(clip),
                                                      clipboard::EncodedPicture{std::move(*png), std::move(*dib)}, true);
    if (!written) return Unexpected<std::string>{written.error().detail()};
    return {};
  };
  auto done = co_await blocking_job_result(app.runtime, std::move(job));
  if (!done) co_return control_failure(done.error());
  if (!*done) co_return control_failure(done->error());
  json::Value result = json::Value::object();
  result.add("copied", json::Value::boolean(true));
  // The state of the sync setting at this moment, not a confirmation that any device has received
  // the item.
  result.add("synced_to_devices", json::Value::boolean(state.sync_enabled.load()));
  co_return result;
}

asio::awaitable<ControlOutcome> paste_method(AppHandle app, const json::Value*) {
  AppState& state = app.state;
  const clipboard::ClipboardSender* tx = state.clipboard_tx.get();
  // Must come before the job is made, since its capture dereferences the pointer.
  if (tx == nullptr) co_return control_failure(std::string(clipboard::kErrNotReady));
  // The job owns a sender of its own.
  auto job = [sender = *tx]() { return clipboard::clipboard_read(sender); };
  auto read = co_await blocking_job_result(app.runtime, std::move(job));
  if (!read) co_return control_failure(read.error());
  if (!*read) co_return control_failure(read->error().detail());
  // The stem is fixed, so every pasted picture goes to the same clipboard.png. An empty clipboard
  // is not an error here: it gives the reply of kind "empty".
  co_return save_agent_file(state.data_dir, "clipboard", **read);
}

// Two uses in one method: with an id it returns that item in full, in the form paste uses; without
// one it lists entries with short previews.
asio::awaitable<ControlOutcome> history_method(AppHandle app, const json::Value* params) {
  AppState& state = app.state;
  if (const auto id = control_param_str(params, "id")) {
    // Reading the item's picture or checking its paths touches the disk:
    // done on the blocking pool.
    auto job = [&state, id = *id]() { return clipsync::history_item(state, id); };
    auto content = co_await blocking_job_result(app.runtime, std::move(job));
    if (!content) co_return control_failure(content.error());
    // The job ran but gave no item. Stopping here also means that a history reply never has the
    // kind "empty".
    if (!*content) co_return control_failure(std::string(kItemNotFound));
    // The id comes from the request, so it is the replacing of characters in agent_cache_path that
    // makes it usable as a file name.
    co_return save_agent_file(state.data_dir, *id, *content);
  }
  const std::uint64_t limit = control_param_count(params, kHistoryLimit);
  // At most 50 (kHistoryLimit): only what is listed is copied out.
  json::Value items = agent_history_json(clipsync::history_entries(state, static_cast<std::size_t>(limit)), limit);
  json::Value result = json::Value::object();
  result.add("items", std::move(items));
  co_return result;
}

}  // namespace qf::app::control
