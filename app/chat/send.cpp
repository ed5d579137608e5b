// Posting an item written on this device: checks, store, announcement and
// one delivery task per member device.
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/sounds/sound_commands.h"
#include "app/state/notices.h"
#include "app/storage/config.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::chat {

namespace {

// The name this device posts under: in a contact chat, the nick (with the
// device's name when the account shows it); elsewhere the device's name.
std::string posting_name(AppState& state, const storage::Group& group) {
  if (!group.contact) return state.me.name;
  auto config = state.config.lock();
  if (!config->account) return state.me.name;
  if (config->account->show_device) return fmt::format("@{} · {}", config->account->nick, state.me.name);
  return fmt::format("@{}", config->account->nick);
}

asio::awaitable<void> chat_broadcast_task(AppHandle app, groups::SendTarget target, groups::InnerFrame message,
                                          LiveSend under_way) {
  const std::string name = target.name;
  auto sent = co_await groups::sealed_delivery(app, std::move(target), std::move(message));
  // Delivered only when the device itself took it: an ack through the
  // relay is the relay's word, and a queued item has not arrived yet. An
  // item left unmarked goes with the next catch-up answer to the device,
  // which keeps it once.
  if (sent && *sent == groups::Reached::kDirect) under_way.delivered();
  if (!sent) {
    log::get("chat").info("chat message to {} not delivered now ({}); it will catch up later", name, sent.error());
  }
}

// An item's payload: the text followed by the file, from which the
// attachment is written too, so the file's bytes are held once (the
// attachment is given up here). A file without a caption becomes the payload
// as it is, never copied.
struct ItemPayload {
  crypto::Bytes bytes;
  std::optional<std::string> file_name;
  std::size_t file_len = 0;
};

ItemPayload item_payload(const std::string& text, std::optional<ChatAttachment>& attachment) {
  ItemPayload out;
  out.file_len = attachment ? attachment->bytes.size() : 0;
  if (attachment && text.empty()) {
    out.bytes = std::move(attachment->bytes);
  } else {
    out.bytes.reserve(text.size() + out.file_len);
    out.bytes.insert(out.bytes.end(), text.begin(), text.end());
    if (attachment) out.bytes.insert(out.bytes.end(), attachment->bytes.begin(), attachment->bytes.end());
  }
  if (attachment) {
    out.file_name = std::move(attachment->name);
    attachment.reset();
  }
  return out;
}

// The description of a new item of this device's in `group`.
msg::ChatMeta new_item_meta(AppState& state, const storage::Group& group, const std::string& text,
                            ItemPayload& payload, const ChatSendOptions& options) {
  msg::ChatMeta meta;
  meta.id = crypto::new_uuid_v4();
  meta.created_at = state.clock();
  meta.device_id = state.me.id;
  meta.device_name = posting_name(state, group);
  meta.author = options.author;
  meta.text_len = text.size();
  meta.file_name = std::move(payload.file_name);
  meta.file_len = payload.file_len;
  meta.file_size = payload.file_len;
  meta.sha256 = crypto::sha256_hex(payload.bytes);
  meta.to = options.to;
  meta.ask = options.ask;
  meta.react_to = options.react_to;
  return meta;
}

// The preview of this device's own picture, from the picture decoder run
// on this thread (the blocking pool's: the caller waits for its item);
// none when its bytes do not decode.
std::optional<DecodedPreview> own_preview(AppHandle app, crypto::ByteView bytes) {
  const pictures::PictureJob job{pictures::PictureJob::Kind::kThumbnail, kThumbBound, false};
  auto made = pictures::decode_picture_here(app, bytes, job);
  if (!made || !made->thumbnail) return std::nullopt;
  return DecodedPreview{std::move(*made->thumbnail), made->size};
}

// Appends the record to the group's chat under the chat lock and answers it
// with its sequence number; none when the group was removed meanwhile (its
// chat file must not come back).
std::optional<ChatRecord> store_own_record(AppState& state, const WriteClaim& claim, std::string_view group_id,
                                           ChatRecord record, const ChatSendOptions& options) {
  auto store = chat_store(state).lock();
  if (!claim_holds(*store, claim)) return std::nullopt;
  ChatRecord stored = record;
  append_chat_record(*store, group_id, std::move(record));
  GroupChat& chat = load_chat(*store, group_id);
  // What the user posts marks the chat read; agents and the assistant
  // leave the mark where it is.
  if (!options.author) {
    chat.last_read = state.clock();
    save_read_mark(*store, group_id);
  }
  stored.seq = chat.next_seq;
  return stored;
}

}  // namespace

TextResult<ChatRecord> send_chat_message(AppHandle app, std::string_view group_id, std::string text,
                                         std::optional<ChatAttachment> attachment, ChatSendOptions options) {
  AppState& state = app.state;
  std::optional<WriteClaim> claim = claim_group(state, group_id);
  if (!claim) return Unexpected{std::string(kGroupNotFound)};
  if (!attachment && text::is_blank(text) && !options.react_to) return Unexpected{std::string(kEmptyMessage)};
  if (text.size() > kMaxChatTextBytes) return Unexpected{text_too_long_error()};
  if (attachment && attachment->bytes.size() > kMaxAttachmentBytes) return Unexpected{file_too_large_error()};

  ItemPayload payload = item_payload(text, attachment);
  msg::ChatMeta meta = new_item_meta(state, claim->group, text, payload, options);

  // Each member's live delivery is marked before the item is stored, so a
  // catch-up answer made in between leaves the item to the live road.
  std::vector<groups::SendTarget> targets = groups::group_send_targets(state, group_id);
  std::vector<LiveSend> under_way;
  under_way.reserve(targets.size());
  for (const groups::SendTarget& target : targets) under_way.emplace_back(state, target.device_id, meta.id);

  // The attachment and its preview are made before any lock is taken. The
  // picture, whatever it came from (a file of any origin, the clipboard
  // that another device's clip may have filled), is decoded in the picture
  // decoder; its sends go out once it is stored.
  std::optional<crypto::ByteView> bytes;
  if (meta.file_name) bytes = crypto::ByteView(payload.bytes).subspan(text.size());
  std::optional<DecodedPreview> preview;
  if (bytes && is_picture_name(*meta.file_name)) preview = own_preview(app, *bytes);
  auto record = make_chat_record(chat_dir(state), meta, text, bytes, attachment_writer(state), &preview);
  if (!record) return Unexpected{std::move(record.error())};

  const std::optional<std::string> file_path = record->file_path;
  std::optional<ChatRecord> stored = store_own_record(state, *claim, group_id, std::move(*record), options);
  if (!stored) {
    remove_attachment(chat_files_dir(chat_dir(state)), file_path);
    return Unexpected{std::string(kGroupNotFound)};
  }
  emit_chat_changed(app, group_id);

  if (options.ask) {
    emit_pet_event(app.shell, "ask", options.author ? *options.author : std::string(kAgentName), text);
    sounds::play_device_event_sound(state, sounds::SoundEvent::kAsk);
  }

  auto message =
      std::make_shared<const proto::Frame>(proto::Frame{msg::Chat{state.me, meta}, std::move(payload.bytes)});
  for (std::size_t i = 0; i < targets.size(); ++i) {
    app.runtime.spawn("chat send",
                      chat_broadcast_task(app, std::move(targets[i]), message, std::move(under_way[i])));
  }

  if (!options.author && !options.react_to) offer_to_assistant(app, group_id, text);
  return std::move(*stored);
}

}  // namespace qf::app::chat
