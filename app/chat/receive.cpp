// Storing an item another device wrote, and what the user sees and hears
// of it.
#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/error.hpp>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/image/image.h"
#include "app/pictures/pictures.h"
#include "app/runtime/blocking.h"
#include "app/sounds/sound_commands.h"
#include "app/state/notices.h"
#include "app/storage/config.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::chat {

namespace {

// True when the chat holds the item already, or would evict it at once: a
// full chat would store such an item only to evict it, and announce it
// again at every catch-up that offers it, so it counts as seen.
bool seen_in(const GroupChat& chat, const msg::ChatMeta& meta) {
  const auto& records = chat.messages;
  if (std::any_of(records.begin(), records.end(), [&](const ChatRecord& r) { return r.id == meta.id; })) return true;
  return records.size() >= kMaxChatRecords && meta.created_at < records.front().created_at;
}

// A received item's mark in ChatStore::decoding, held while its picture is
// decoded and stored.
class DecodingMark {
 public:
  DecodingMark(Guarded<ChatStore>& store, std::pair<std::string, std::string> key)
      : store_(&store), key_(std::move(key)) {}
  DecodingMark(DecodingMark&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)), key_(std::move(other.key_)) {}
  DecodingMark& operator=(DecodingMark&&) = delete;
  ~DecodingMark() {
    if (store_ != nullptr) store_->lock()->decoding.erase(key_);
  }

 private:
  Guarded<ChatStore>* store_;
  std::pair<std::string, std::string> key_;
};

// The mark for an item whose picture is to be decoded; none when the chat
// holds the item or its picture is being decoded already. Looked at and
// taken under one lock, so of two copies at once only one is decoded.
std::optional<DecodingMark> mark_decoding(AppState& state, std::string_view group_id, const msg::ChatMeta& meta) {
  Guarded<ChatStore>& guarded = chat_store(state);
  auto store = guarded.lock();
  if (seen_in(load_chat(*store, group_id), meta)) return std::nullopt;
  std::pair<std::string, std::string> key{std::string(group_id), meta.id};
  if (!store->decoding.insert(key).second) return std::nullopt;
  return std::optional<DecodingMark>(std::in_place, guarded, std::move(key));
}

// Shows a hidden group in the list again (saved when it changes).
void unhide_group(AppState& state, std::string_view group_id) {
  auto config = state.config.lock();
  storage::Group* group = storage::find_group(*config, group_id);
  if (group == nullptr || !group->hidden) return;
  group->hidden = false;
  config.save();
}

// The item as it is kept and shown: the names its sender chose without
// the controls that would turn the text around them (text::clean_name).
msg::ChatMeta with_clean_names(const msg::ChatMeta& sent) {
  msg::ChatMeta meta = sent;
  meta.device_name = text::clean_name(sent.device_name);
  if (sent.author) meta.author = text::clean_name(*sent.author);
  if (sent.file_name) meta.file_name = text::clean_name(*sent.file_name);
  return meta;
}

}  // namespace

TextResult<void> store_received_chat(AppHandle app, std::string_view group_id, const msg::ChatMeta& sent,
                                     crypto::ByteView payload, const std::optional<DecodedPreview>* decoded) {
  const msg::ChatMeta meta = with_clean_names(sent);
  AppState& state = app.state;
  if (meta.device_id == state.me.id) return {};

  std::optional<WriteClaim> claim = claim_group(state, group_id);
  if (!claim) return {};
  auto seen = [&](const GroupChat& chat) { return seen_in(chat, meta); };
  // Looked at before the attachment is written, so a known item costs no
  // file work; and again when storing, for an item stored meanwhile.
  if (with_chat(state, group_id, seen)) return {};

  const std::size_t text_len = static_cast<std::size_t>(std::min<std::uint64_t>(meta.text_len, payload.size()));
  auto received_text = received_chat_text(meta, payload);
  if (!received_text) return Unexpected{std::move(received_text.error())};
  const std::string text = std::move(*received_text);
  std::optional<crypto::ByteView> file_bytes;
  // A file the sender left out of a catch-up batch is known but not here.
  if (!(meta.file_len == 0 && meta.file_size != 0)) file_bytes = payload.subspan(text_len);

  // The attachment is written before any lock is taken. Without a
  // decoder's preview, another device's picture is kept as a file.
  const std::optional<DecodedPreview> none;
  auto record = make_chat_record(chat_dir(state), meta, text, file_bytes, attachment_writer(state),
                                 decoded != nullptr ? decoded : &none);
  if (!record) return Unexpected{std::move(record.error())};
  const std::optional<std::string> written = record->file_path;
  bool stored = false;
  {
    auto store = chat_store(state).lock();
    // Not stored: a group removed meanwhile gets no chat file back, and an
    // item stored meanwhile stays as it is.
    if (claim_holds(*store, *claim) && !seen(load_chat(*store, group_id))) {
      stored = append_chat_record(*store, group_id, std::move(*record));
    }
  }
  if (!stored) {
    remove_attachment(chat_files_dir(chat_dir(state)), written);
    return {};
  }

  if (meta.react_to) {
    emit_chat_changed(app, group_id);
    return {};
  }
  unhide_group(state, group_id);
  if (!meta.author) offer_to_assistant(app, group_id, text);
  log::get("chat").info("chat message in group {} from {}", group_id, meta.device_name);
  emit_chat_changed(app, group_id);

  const std::string sender =
      meta.author ? *meta.author : groups::device_display_name(state, meta.device_id, meta.device_name);
  if (meta.ask) {
    sounds::play_device_event_sound(state, sounds::SoundEvent::kAsk);
    emit_pet_event(app.shell, "ask", sender, text);
  } else if (meta.file_name) {
    sounds::play_device_event_sound(state, sounds::SoundEvent::kFile);
    emit_pet_event(app.shell, "file", sender, *meta.file_name);
  } else {
    sounds::play_device_event_sound(state, sounds::SoundEvent::kMessage);
    emit_pet_event(app.shell, "message", sender, text);
  }
  return {};
}

asio::awaitable<TextResult<void>> store_received_chat_off_network(AppHandle app, pictures::PictureSender sender,
                                                                  std::string group_id, msg::ChatMeta meta,
                                                                  crypto::ByteView payload) {
  const std::size_t text_len = static_cast<std::size_t>(std::min<std::uint64_t>(meta.text_len, payload.size()));
  // Refused before its picture is decoded for nothing.
  if (text_len > kMaxChatTextBytes) co_return Unexpected{text_too_long_error()};
  const crypto::ByteView file = payload.subspan(text_len);
  if (!meta.file_name || file.empty()) co_return store_received_chat(app, group_id, meta, payload);
  const bool picture = image::format_of_file_name(*meta.file_name) != image::Format::kUnknown;
  // A known item is not decoded again (store_received_chat skips it), nor
  // one whose picture is being decoded: the copy under way stores it, and
  // if it cannot, the next catch-up brings the item again.
  if (picture) {
    const std::optional<DecodingMark> mark = mark_decoding(app.state, group_id, meta);
    if (!mark) co_return TextResult<void>{};
    std::optional<pictures::PicturePlace> place = pictures::admit_picture(app, std::move(sender));
    if (!place) co_return Unexpected{std::string(transport::kTooManyRequests)};
    // Stored on the picture lane that decoded it, in the same turn.
    auto store_picture = [app, &group_id, &meta, payload](Result<pictures::ReceivedPicture> made) -> TextResult<void> {
      std::optional<DecodedPreview> decoded;
      if (made && made->thumbnail) {
        decoded = DecodedPreview{std::move(*made->thumbnail), made->size};
      } else if (!made && made.error().code() == Error::Code::kCancelled) {
        throw std::system_error(asio::error::operation_aborted);
      } else if (!made && made.error().code() == Error::Code::kIo) {
        // This device cannot decode pictures now: not stored, so that it
        // comes again once it can, and the sender learns it is not its
        // picture's fault.
        return Unexpected{save_file_error(made.error().detail())};
      } else if (!made) {
        log::get("chat").info("a picture from {} does not decode: {}", log::escape_for_log(meta.device_name),
                              made.error().detail());
      }
      return store_received_chat(app, group_id, meta, payload, &decoded);
    };
    const pictures::PictureJob job{pictures::PictureJob::Kind::kThumbnail, kThumbBound, false};
    co_return co_await pictures::decode_received_picture(app, std::move(*place), file, job, std::move(store_picture));
  }
  auto store = [app, group_id = std::move(group_id), meta = std::move(meta), payload] {
    return store_received_chat(app, group_id, meta, payload);
  };
  co_return co_await on_blocking_pool(app.runtime, std::move(store));
}

}  // namespace qf::app::chat
