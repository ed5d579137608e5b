#include "app/clipsync/incoming_clip.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include "app/clipboard/channel.h"
#include "app/clipsync/clipsync.h"
#include "app/image/image.h"
#include "app/runtime/blocking.h"
#include "app/sounds/sound_commands.h"
#include "app/state/notices.h"
#include "app/storage/atomic_file.h"
#include "core/crypto/encoding.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::clipsync {

namespace fs = std::filesystem;

namespace {

std::string_view kind_log_name(msg::ClipKind kind) {
  switch (kind) {
    case msg::ClipKind::kText: return "Text";
    case msg::ClipKind::kImage: return "Image";
    case msg::ClipKind::kFiles: return "Files";
  }
  return "Text";
}

// The clip's folder name: the id itself when it is a safe file name (a
// hyphenated UUID from this program always is), else a fresh UUID. Mapping
// unsafe ids to a filtered or fixed name would let two different clips share
// one folder and overwrite files the history still points at.
std::string clip_folder_name(std::string_view id) {
  return is_file_safe_history_id(id) ? std::string(id) : crypto::new_uuid_v4();
}

// True when a clip with this id arrived before: its history entry is
// there, or its folder under "clipfiles" (which outlives the entry). The
// recent ids forget an id after 200 others and at every start; these
// traces do not.
bool arrived_before(AppState& state, std::string_view id) {
  if (history_has(state, id)) return true;
  if (!is_file_safe_history_id(id)) return false;
  struct stat st {};
  return ::lstat((clip_files_dir(state) / std::string(id)).c_str(), &st) == 0;
}

// The files of a file clip in a folder this clip makes: written from the
// payload, or moved there from the temporary files they arrived in, each
// under a name nothing holds. None when the folder is there already: a clip
// with this id arrived before, and nothing of it is ever written over.
Result<std::optional<ClipContent>, std::string> save_files(const AppState& state, const msg::ClipMeta& meta,
                                                           crypto::ByteView payload, ArrivingFiles* arriving) {
  const fs::path clipfiles = clip_files_dir(state);
  const fs::path folder = clipfiles / clip_folder_name(meta.id);
  std::error_code ec;
  fs::create_directories(clipfiles, ec);
  if (ec) return Unexpected<std::string>{storage::os_error_text(ec.value())};
  if (::mkdir(folder.c_str(), 0777) != 0) {
    if (errno == EEXIST) return std::optional<ClipContent>{};
    return Unexpected<std::string>{storage::os_error_text(errno)};
  }

  const auto names = unique_file_names(meta.files);
  if (arriving) {
    auto moved = arriving->move_into(folder, names);
    if (!moved) return Unexpected<std::string>{std::move(moved.error())};
    return std::optional<ClipContent>{ClipFileList{std::move(*moved)}};
  }
  ClipFileList list;
  list.paths.reserve(names.size());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::uint64_t size = meta.files[i].size;
    fs::path path = folder / names[i];
    auto written = storage::write_private_file(
        path, std::string_view(reinterpret_cast<const char*>(payload.data()) + offset, static_cast<std::size_t>(size)),
        {.exclusive = true});
    if (!written) return Unexpected<std::string>{names[i] + ": " + storage::os_error_text(written.error())};
    offset += size;
    list.paths.push_back(std::move(path));
  }
  return std::optional<ClipContent>{std::move(list)};
}

std::string joined_names(const std::vector<msg::ClipFile>& files) {
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ", ";
    out += files[i].name;
  }
  return out;
}

// The clipboard sound for a received clip, as this device's settings say.
void play_clip_sound(AppHandle app) { sounds::play_device_event_sound(app.state, sounds::SoundEvent::kClipboard); }

}  // namespace

fs::path clip_files_dir(const AppState& state) { return state.data_dir / "clipfiles"; }

ClipResult receive_clip(AppHandle app, const std::string& sender_name, msg::ClipMeta meta,
                        proto::Payload payload, std::unique_ptr<ArrivingFiles> arriving) {
  AppState& state = app.state;
  if (!state.sync_enabled.load()) return Unexpected<std::string>{std::string(kErrSyncOff)};
  if (!check_seen_id(state, meta.id)) return {};
  if (arrived_before(state, meta.id)) return {};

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
      auto size = image::read_png_header(payload);
      if (!size) return Unexpected<std::string>{"bad image: " + size.error().detail()};
      pet_kind = "clip_image";
      // Only the chunks that decide how the picture looks reach this
      // device's clipboard and history: a member's texts, times and Exif
      // stay out, and so does anything after IEND.
      content = ClipPicture{image::filter_png_chunks(std::move(payload).take_bytes()), size->width, size->height};
      break;
    }
    case msg::ClipKind::kFiles: {
      const std::uint64_t size = arriving ? arriving->size() : payload.size();
      if (!file_list_fits(meta.files, size)) return Unexpected<std::string>{std::string(kErrBadFileList)};
      auto saved = save_files(state, meta, payload, arriving.get());
      payload = proto::Payload();
      arriving.reset();
      if (!saved) return Unexpected<std::string>{std::move(saved.error())};
      // Its folder appeared since the look above: a repeat after all.
      if (!*saved) return {};
      pet_kind = "file";
      pet_text = joined_names(meta.files);
      content = std::move(**saved);
      break;
    }
  }

  const auto* tx = state.clipboard_tx.get();
  if (tx == nullptr) return Unexpected<std::string>{std::string(kErrClipboardNotReady)};
  // A picture is decoded here, on the picture lane: the runtime's stop
  // request ends its decoding, and the clip then ends as a picture job that
  // shutdown dropped before its turn does (operation_aborted), not as a
  // bad picture.
  const std::atomic<bool>& stop = app.runtime.stop_requested();
  auto written = clipboard::clipboard_write(*tx, content, /*broadcast=*/false, clipboard::kRequestTimeout, &stop);
  if (!written && written.error().code() == Error::Code::kCancelled && stop.load(std::memory_order_relaxed)) {
    throw std::system_error(asio::error::operation_aborted);
  }
  if (!written) return Unexpected<std::string>{written.error().detail()};

  // An entry with this id that appeared meanwhile stays as it is.
  if (!add_new_to_history(state, app.shell, meta.id, content, "remote", sender_name, &stop)) return {};

  log::get("clipsync").info("received {} from {}", kind_log_name(meta.kind), log::escape_for_log(sender_name));
  play_clip_sound(app);
  // The text is cut inside emit_pet_event; a received text is not copied
  // whole for it.
  if (const auto* text = std::get_if<ClipText>(&content)) pet_text = text::first_chars(text->text, kPetTextLimit);
  emit_pet_event(app.shell, pet_kind, sender_name, pet_text);
  return {};
}

asio::awaitable<ClipResult> receive_clip_blocking(AppHandle app, std::string sender_id, std::string sender_name,
                                                  msg::ClipMeta meta, proto::Payload payload,
                                                  std::unique_ptr<ArrivingFiles> arriving) {
  const bool picture = meta.kind == msg::ClipKind::kImage;
  // A picture's pixel budget comes from its header: bytes that do not read
  // as a PNG are refused by receive_clip at once.
  const std::uint64_t pixels = picture ? image::decoded_size_bound(payload) : 0;
  auto job = [app, sender_name = std::move(sender_name), meta = std::move(meta), payload = std::move(payload),
              arriving = std::move(arriving)]() mutable {
    return receive_clip(app, sender_name, std::move(meta), std::move(payload), std::move(arriving));
  };
  // A picture is decoded twice (its clipboard forms, its history
  // thumbnail): on the picture lane, so that pictures never fill the
  // blocking pool that text clips and file clips wait on.
  if (picture) co_return co_await on_picture_lane(app.runtime, sender_id, pixels, std::move(job));
  co_return co_await on_blocking_pool(app.runtime, std::move(job));
}

}  // namespace qf::app::clipsync
