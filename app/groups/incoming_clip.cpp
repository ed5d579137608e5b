/*
 * Turns a clip received from another device into local clipboard content and records its arrival.
 * receive_clip_blocking moves the work to the blocking pool, where receive_clip checks the sync
 * switch and the clip's id, then builds text, picture or file content from the payload. File clips
 * pass file_list_fits before save_files slices the payload into files on disk under cleaned,
 * distinct names. The clipboard write comes next, and history, log, sound and pet event follow
 * only once it has succeeded.
 */
#include "app/groups/incoming_clip.h"

#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "app/clipboard/channel.h"
#include "app/image/image.h"
#include "app/sounds/sound_commands.h"
#include "app/state/history.h"
#include "app/state/notices.h"
#include "app/storage/atomic_file.h"
#include "core/crypto/encoding.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::groups {

namespace fs = std::filesystem;

namespace {

bool is_replaced_char(char32_t c) {
  // The two ranges are the ASCII control characters and DEL with the C1 controls, so a tab or a
  // newline in a name becomes an underscore as well.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
      return true;
    default:
      return false;
  }
}

std::string_view kind_log_name(msg::ClipKind kind) {
  switch (kind) {
    case msg::ClipKind::kText: return "Text";
    case msg::ClipKind::kImage: return "Image";
    case msg::ClipKind::kFiles: return "Files";
  }
  // Reached only by a value outside the enumerators, which an enum can still hold.
  return "Text";
}

// The clip's folder name: the id itself when it is a safe file name (a
// hyphenated UUID from this program always is), else a fresh UUID. Mapping
// unsafe ids to a filtered or fixed name would let two different clips share
// one folder and overwrite files the history still points at.
std::string clip_folder_name(std::string_view id) {
  return is_file_safe_history_id(id) ? std::string(id) : crypto::new_uuid_v4();
}

// Needs a list that file_list_fits has accepted for this payload: the slicing below does no bounds
// checks of its own.
Result<ClipContent, std::string> save_files(const AppState& state, const msg::ClipMeta& meta,
                                            crypto::ByteView payload) {
  const fs::path folder = state.data_dir / "clipfiles" / clip_folder_name(meta.id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that already exists is no error here; ec is set only when the directory could not be
  // made.
  if (ec) return Unexpected<std::string>{storage::os_error_text(ec.value())};

  const auto names = unique_file_names(meta.files);
  ClipFileList list;
  list.paths.reserve(names.size());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::uint64_t size = meta.files[i].size;
    fs::path path = folder / names[i];
    // The files lie back to back in the payload, in list order. Sizes 3, 0 and 5 in an 8-byte
    // payload are read at offsets 0, 3 and 3, and the empty file is still written.
    auto written = storage::write_private_file(
        path, std::string_view(reinterpret_cast<const char*>(payload.data()) + offset, static_cast<std::size_t>(size)));
    if (!written) return Unexpected<std::string>{names[i] + ": " + storage::os_error_text(written.error())};
    offset += size;
    list.paths.push_back(std::move(path));
  }
  return ClipContent{std::move(list)};
}

std::string joined_names(const std::vector<msg::ClipFile>& files) {
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ", ";
    out += files[i].name;
  }
  return out;
}

// Takes its arguments by value so that they live in the coroutine frame until the pool runs it;
// receive_clip then borrows sender_name from that frame.
asio::awaitable<ClipResult> receive_clip_task(AppHandle app, std::string sender_name, msg::ClipMeta meta,
                                              proto::Payload payload) {
  co_return receive_clip(app, sender_name, std::move(meta), std::move(payload));
}

// The clipboard sound for a received clip, as this device's settings say.
void play_clip_sound(AppHandle app) { sounds::play_device_event_sound(app.state, sounds::SoundEvent::kClipboard); }

}  // namespace

// Keeps only what follows the last slash or backslash, replaces characters, cuts to the limits,
// then trims. "C:\tmp\a?.txt" gives "a_.txt", and a name ending in a separator gives "file".
std::string sanitize_file_name(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);

  std::string out;
  std::size_t chars = 0;
  // Once one character does not fit, all later ones are dropped too, even shorter ones, so the
  // result stays a prefix of the cleaned name.
  bool full = false;
  text::for_each_code_point(name, [&](char32_t c) {
    if (full) return;
    std::string one;
    if (is_replaced_char(c)) {
      one = "_";
    } else {
      text::append_utf8(one, c);
    }
    // Tested before appending, with the whole encoded character: a three-byte character with two
    // bytes left ends the name instead of leaving half a UTF-8 sequence.
    if (chars == kMaxFileNameChars || out.size() + one.size() > kMaxFileNameBytes) {
      full = true;
      return;
    }
    out += one;
    ++chars;
  });

  std::string_view trimmed = text::trim_white_space(out);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  // A name made only of dots, such as "..", is empty by now, so neither "." nor ".." is ever
  // returned.
  if (trimmed.empty()) return "file";
  return std::string(trimmed);
}

std::vector<std::string> unique_file_names(const std::vector<msg::ClipFile>& files) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  names.reserve(files.size());
  for (const auto& file : files) {
    const std::string safe = sanitize_file_name(file.name);
    std::string name = safe;
    // The number goes in front, which keeps the extension. Three files called "a.txt" become
    // "a.txt", "2 a.txt" and "3 a.txt"; a number whose name an earlier file already took is
    // skipped.
    for (std::size_t n = 2; taken.count(name) != 0; ++n) name = std::to_string(n) + " " + safe;
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

bool file_list_fits(const std::vector<msg::ClipFile>& files, std::uint64_t payload_size) {
  if (files.empty() || files.size() > kMaxReceivedFiles) return false;
  std::uint64_t total = 0;
  for (const auto& file : files) {
    // Without the overflow test, sizes of 2^64-1 and 2 would wrap to 1 and match a one-byte
    // payload.
    if (__builtin_add_overflow(total, file.size, &total)) return false;
  }
  // Equality, not just a bound: a payload with bytes left over is refused like one that is too
  // short.
  return total <= kMaxReceivedFileBytes && total == payload_size;
}

ClipResult receive_clip(AppHandle app, const std::string& sender_name, msg::ClipMeta meta,
                        proto::Payload payload) {
  AppState& state = app.state;
  if (!state.sync_enabled.load()) return Unexpected<std::string>{std::string(kErrSyncOff)};
  // An id turned down here is answered as success, with clipboard, history and sound left alone.
  if (!check_seen_id(state, meta.id)) return {};

  ClipContent content;
  std::string pet_kind;
  std::string pet_text;
  switch (meta.kind) {
    case msg::ClipKind::kText: {
      std::string text(payload.begin(), payload.end());
      payload = proto::Payload();
      if (!text::is_valid_utf8(text)) return Unexpected<std::string>{std::string(kErrTextNotUtf8)};
      pet_kind = "clip";
      content = ClipText{std::move(text)};
      break;
    }
    case msg::ClipKind::kImage: {
      // Must come before take_bytes below, which moves the bytes out of the payload.
      auto size = image::read_png_header(payload);
      if (!size) return Unexpected<std::string>{"bad image: " + size.error().detail()};
      pet_kind = "clip_image";
      content = ClipPicture{std::move(payload).take_bytes(), size->width, size->height};
      break;
    }
    case msg::ClipKind::kFiles: {
      if (!file_list_fits(meta.files, payload.size())) return Unexpected<std::string>{std::string(kErrBadFileList)};
      auto saved = save_files(state, meta, payload);
      // save_files only borrows the payload, so it is let go after that call, whether saving
      // worked or not.
      payload = proto::Payload();
      if (!saved) return Unexpected<std::string>{std::move(saved.error())};
      pet_kind = "file";
      pet_text = joined_names(meta.files);
      content = std::move(*saved);
      break;
    }
  }

  const auto* tx = state.clipboard_tx.get();
  if (tx == nullptr) return Unexpected<std::string>{std::string(kErrClipboardNotReady)};
  auto written = clipboard::clipboard_write(*tx, content, /*broadcast=*/false);
  if (!written) return Unexpected<std::string>{written.error().detail()};

  {
    // The lock covers only the insertion and is released before the shell is told of the change.
    auto history = state.history.lock();
    add_history_entry(*history, meta.id, content, "remote", sender_name);
  }
  emit_history_changed(app.shell);

  log::get("groups").info("received {} from {}", kind_log_name(meta.kind), log::escape_for_log(sender_name));
  play_clip_sound(app);
  // The text is cut inside emit_pet_event; a received text is not copied
  // whole for it.
  if (const auto* text = std::get_if<ClipText>(&content)) pet_text = text::first_chars(text->text, kPetTextLimit);
  emit_pet_event(app.shell, pet_kind, sender_name, pet_text);
  return {};
}

asio::awaitable<ClipResult> receive_clip_blocking(AppHandle app, std::string sender_name, msg::ClipMeta meta,
                                                  proto::Payload payload) {
  // The awaiting coroutine is suspended, not its thread, while the pool works; an exception thrown
  // there is rethrown here.
  co_return co_await asio::co_spawn(app.runtime.blocking().get_executor(),
                                    receive_clip_task(app, std::move(sender_name), std::move(meta), std::move(payload)),
                                    asio::use_awaitable);
}

}  // namespace qf::app::groups
