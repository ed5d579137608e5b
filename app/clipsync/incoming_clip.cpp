#include "app/clipsync/incoming_clip.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include "app/clipboard/channel.h"
#include "app/clipsync/clipsync.h"
#include "app/image/image.h"
#include "app/pictures/pictures.h"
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
    out += text::clean_name(files[i].name);
  }
  return out;
}

// The clipboard sound for a received clip, as this device's settings say.
void play_clip_sound(AppHandle app) { sounds::play_device_event_sound(app.state, sounds::SoundEvent::kClipboard); }

}  // namespace

fs::path clip_files_dir(const AppState& state) { return state.data_dir / "clipfiles"; }

namespace {

// The steps before a clip's content is looked at: refused while
// synchronisation is off (nothing recorded); a clip seen or stored before
// is answered success at once; otherwise its id is recorded. Answers the
// clip's outcome when it ends here.
std::optional<ClipResult> admit_clip(AppState& state, const msg::ClipMeta& meta) {
  if (!state.sync_enabled.load()) return ClipResult(Unexpected<std::string>{std::string(kErrSyncOff)});
  if (!check_seen_id(state, meta.id)) return ClipResult();
  if (arrived_before(state, meta.id)) return ClipResult();
  return std::nullopt;
}

// An image clip as the picture decoder made it: the PNG as the clipboard
// serves it and its bitmap, and its size; or the text the sender gets when
// it does not decode.
using DecodedClip = Result<pictures::ReceivedPicture, std::string>;

// A clip placed on the clipboard, what the history keeps of it and how it
// is told.
struct PlacedClip {
  ClipContent content;
  std::string pet_kind;
  std::string pet_text;
};

// The clip's content checked (and a file clip's files saved), then placed
// on the clipboard; its outcome when it ends here (refused, or a repeat
// after all).
Result<std::optional<PlacedClip>, std::string> place_admitted_clip(AppHandle app, const msg::ClipMeta& meta,
                                                                   proto::Payload payload,
                                                                   std::unique_ptr<ArrivingFiles> arriving,
                                                                   DecodedClip* decoded) {
  AppState& state = app.state;
  PlacedClip placed;
  std::optional<clipboard::EncodedPicture> encoded;
  switch (meta.kind) {
    case msg::ClipKind::kText: {
      std::string text(payload.begin(), payload.end());
      payload = proto::Payload();
      if (!text::is_valid_utf8(text)) return Unexpected<std::string>{std::string(kErrTextNotUtf8)};
      placed.pet_kind = "clip";
      // The text is cut inside emit_pet_event; a received text is not
      // copied whole for it.
      placed.pet_text = text::first_chars(text, kPetTextLimit);
      placed.content = ClipText{std::move(text)};
      break;
    }
    case msg::ClipKind::kImage: {
      payload = proto::Payload();
      if (decoded == nullptr) return Unexpected<std::string>{"bad image: not decoded"};
      if (!*decoded) return Unexpected<std::string>{std::move(decoded->error())};
      pictures::ReceivedPicture& picture = **decoded;
      placed.pet_kind = "clip_image";
      // Only the chunks that decide how the picture looks reach this
      // device's clipboard and history: a member's texts, times and Exif
      // stay out, and so does anything after IEND.
      placed.content = ClipPicture{*picture.png, picture.size.width, picture.size.height};
      encoded = clipboard::EncodedPicture{std::move(*picture.png), std::move(*picture.bitmap)};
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
      if (!*saved) return std::optional<PlacedClip>();
      placed.pet_kind = "file";
      placed.pet_text = joined_names(meta.files);
      placed.content = std::move(**saved);
      break;
    }
  }

  const auto* tx = state.clipboard_tx.get();
  if (tx == nullptr) return Unexpected<std::string>{std::string(kErrClipboardNotReady)};
  auto written = encoded ? clipboard::clipboard_write_encoded(*tx, std::get<ClipPicture>(placed.content),
                                                              std::move(*encoded), /*broadcast=*/false)
                         : clipboard::clipboard_write(*tx, placed.content, /*broadcast=*/false);
  if (!written) return Unexpected<std::string>{written.error().detail()};
  return std::optional<PlacedClip>(std::move(placed));
}

// A placed clip's history entry (a picture's with `thumb`), then the log,
// the sound and the pet.
ClipResult keep_placed_clip(AppHandle app, const std::string& sender_name, const msg::ClipMeta& meta,
                            const PlacedClip& placed, std::optional<std::string> thumb) {
  // An entry with this id that appeared meanwhile stays as it is.
  if (!add_new_to_history(app.state, app.shell, meta.id, placed.content, "remote", sender_name, std::move(thumb))) {
    return {};
  }
  log::get("clipsync").info("received {} from {}", kind_log_name(meta.kind), log::escape_for_log(sender_name));
  play_clip_sound(app);
  emit_pet_event(app.shell, placed.pet_kind, sender_name, placed.pet_text);
  return {};
}

// A clip other than a picture, placed and kept in one step.
ClipResult take_admitted_clip(AppHandle app, const std::string& sender_name, const msg::ClipMeta& meta,
                              proto::Payload payload, std::unique_ptr<ArrivingFiles> arriving) {
  auto placed = place_admitted_clip(app, meta, std::move(payload), std::move(arriving), nullptr);
  if (!placed) return Unexpected<std::string>{std::move(placed.error())};
  if (!*placed) return {};
  return keep_placed_clip(app, sender_name, meta, **placed, std::nullopt);
}

// The text a picture that does not decode is refused with: its header
// read ("bad image: ") or its pixels ("bad PNG: "), as the decoders said.
// A decoder that could not start is this device's fault, told as it is.
std::string picture_refusal(const Error& error) {
  if (error.code() == Error::Code::kIo) return error.detail();
  const char* prefix = error.code() == Error::Code::kInvalidArgument ? "bad image: " : "bad PNG: ";
  return prefix + error.detail();
}

// The device quits while a picture is decoded: the clip ends as one whose
// job shutdown dropped.
void end_if_quit(const Result<pictures::ReceivedPicture>& made) {
  if (!made && made.error().code() == Error::Code::kCancelled) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

ClipResult receive_clip(AppHandle app, const std::string& sender_name, msg::ClipMeta meta,
                        proto::Payload payload, std::unique_ptr<ArrivingFiles> arriving) {
  if (auto answered = admit_clip(app.state, meta)) return std::move(*answered);
  return take_admitted_clip(app, sender_name, meta, std::move(payload), std::move(arriving));
}

asio::awaitable<ClipResult> receive_clip_blocking(AppHandle app, pictures::PictureSender sender, std::string sender_name,
                                                  msg::ClipMeta meta, proto::Payload payload,
                                                  std::unique_ptr<ArrivingFiles> arriving) {
  // Past its sender's bound a picture is refused before its id is
  // recorded, so that the same clip sent again later is taken.
  std::optional<pictures::PicturePlace> place;
  if (meta.kind == msg::ClipKind::kImage && !(place = pictures::admit_picture(app, std::move(sender)))) {
    co_return Unexpected<std::string>{std::string(transport::kTooManyRequests)};
  }
  if (auto answered = admit_clip(app.state, meta)) co_return std::move(*answered);
  if (meta.kind != msg::ClipKind::kImage) {
    auto job = [app, sender_name = std::move(sender_name), meta = std::move(meta), payload = std::move(payload),
                arriving = std::move(arriving)]() mutable {
      return take_admitted_clip(app, sender_name, meta, std::move(payload), std::move(arriving));
    };
    // Placing a clip may block for up to 20 s on the clipboard thread.
    co_return co_await on_blocking_pool(app.runtime, std::move(job));
  }

  // A picture: its bitmap and the PNG the clipboard serves come from one
  // run of the picture decoder, in its turn among the pictures of every
  // sender, and it is placed on that same picture lane, so that pictures
  // never fill the blocking pool that text clips and file clips wait on.
  using Placed = Result<std::optional<PlacedClip>, std::string>;
  auto put = [app, &meta, &payload](Result<pictures::ReceivedPicture> made) -> Placed {
    end_if_quit(made);
    // The decoder keeps the picture whole: the bytes that came are the PNG
    // the clipboard serves. The decoding is over, so they may move.
    if (made && made->png_as_sent) made->png = std::move(payload).take_bytes();
    DecodedClip decoded = made ? DecodedClip(std::move(*made)) : Unexpected<std::string>{picture_refusal(made.error())};
    return place_admitted_clip(app, meta, proto::Payload(), nullptr, &decoded);
  };
  const pictures::PictureJob bitmap_job{pictures::PictureJob::Kind::kBitmap, 0, true};
  const std::string sender_key = place->sender();
  Placed placed =
      co_await pictures::decode_received_picture(app, std::move(*place), payload, bitmap_job, std::move(put));
  payload = proto::Payload();
  if (!placed) co_return Unexpected<std::string>{std::move(placed.error())};
  if (!*placed) co_return ClipResult();

  // Its history thumbnail from a second run, once the picture can be
  // pasted: a program pasting it never waits for the thumbnail. It takes
  // its sender's turn again, beyond the sender's bound: the clip is placed.
  const PlacedClip& kept = **placed;
  auto keep = [app, &sender_name, &meta, &kept](Result<pictures::ReceivedPicture> made) -> ClipResult {
    end_if_quit(made);
    std::optional<std::string> thumb;
    if (made && made->thumbnail) thumb = thumbnail_data_url(*made->thumbnail);
    return keep_placed_clip(app, sender_name, meta, kept, std::move(thumb));
  };
  const pictures::PictureJob thumb_job{pictures::PictureJob::Kind::kThumbnail, image::kThumbnailBound, false};
  std::optional<pictures::PicturePlace> again = pictures::admit_picture(app, pictures::PictureSender{sender_key, false});
  co_return co_await pictures::decode_received_picture(app, std::move(*again), std::get<ClipPicture>(kept.content).bytes,
                                                       thumb_job, std::move(keep));
}

}  // namespace qf::app::clipsync
