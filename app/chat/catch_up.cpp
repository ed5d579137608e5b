// Chat catch-up between devices: asking a member device for the items this
// device missed, answering such a request, and storing a batch.
//
// Items of third devices inside a batch are stored as the answering device
// presents them: without signatures on items, their author device cannot be
// checked here (the live road checks it against the envelope's sender).
#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/storage/file_read.h"
#include "core/crypto/sha256.h"
#include "core/log/log.h"
#include "core/protocol/records_codec.h"

namespace qf::app::chat {

proto::Frame build_chat_batch(AppHandle app, std::string_view group_id, std::uint64_t since,
                              const std::vector<std::string>& known, const BatchLimits& limits) {
  const std::vector<ChatRecord> records = chat_snapshot(app.state, group_id);
  // The requester lists up to a whole chat of ids.
  const std::unordered_set<std::string_view> have(known.begin(), known.end());
  std::vector<const ChatRecord*> wanted;
  for (const ChatRecord& r : records) {
    if (r.created_at > since && !have.contains(r.id)) wanted.push_back(&r);
  }
  if (wanted.size() > limits.max_items) wanted.erase(wanted.begin(), wanted.end() - static_cast<std::ptrdiff_t>(limits.max_items));

  msg::ChatBatch batch{app.state.me, {}};
  crypto::Bytes payload;
  {
    // One buffer of about the final size, so a batch of large files is not
    // copied over and over while it grows.
    std::uint64_t texts = 0;
    std::uint64_t files = 0;
    for (const ChatRecord* r : wanted) {
      texts += r->text.size();
      if (r->file_path) files = std::min(limits.file_budget, files + std::min(r->file_size, limits.file_budget));
    }
    payload.reserve(static_cast<std::size_t>(std::min(limits.max_payload, texts + files)));
  }
  std::uint64_t budget = limits.file_budget;
  std::uint64_t meta_bytes = 0;
  for (const ChatRecord* r : wanted) {
    const std::size_t start = payload.size();
    payload.insert(payload.end(), r->text.begin(), r->text.end());
    std::size_t file_len = 0;
    // The budget counts the bytes on disk, never the size the sender
    // declared: a file that claims 0 bytes cannot slip through once the
    // budget is spent.
    if (r->file_path) {
      if (storage::append_file_bytes(std::filesystem::path(*r->file_path), budget, payload)) {
        file_len = payload.size() - start - r->text.size();
        budget -= file_len;
      }
    }

    msg::ChatMeta meta;
    meta.id = r->id;
    meta.created_at = r->created_at;
    meta.device_id = r->device_id;
    meta.device_name = r->device_name;
    meta.author = r->author;
    meta.text_len = r->text.size();
    meta.file_name = r->file_name;
    meta.file_len = file_len;
    meta.file_size = r->file_size;
    meta.width = r->width;
    meta.height = r->height;
    meta.sha256 = crypto::sha256_hex(crypto::ByteView(payload).subspan(start));
    meta.to = r->to;
    meta.ask = r->ask;
    meta.react_to = r->react_to;

    // The sealed answer must stay within the frame's limits; what does not
    // fit comes with the next catch-up, once these items are known there.
    const std::uint64_t this_meta = msg::chat_meta_record().to_compact(meta).size() + 1;
    if (payload.size() > limits.max_payload || meta_bytes + this_meta > limits.max_meta_bytes) {
      if (file_len > 0) budget += file_len;
      payload.resize(start);
      break;
    }
    meta_bytes += this_meta;
    batch.items.push_back(std::move(meta));
  }
  return proto::Frame{std::move(batch), std::move(payload)};
}

std::size_t store_chat_batch(AppHandle app, std::string_view group_id, const msg::ChatBatch& batch,
                             crypto::ByteView payload) {
  auto& log = log::get("chat");
  std::size_t stored = 0;
  std::uint64_t offset = 0;
  for (const msg::ChatMeta& meta : batch.items) {
    // A slice whose end cannot be represented or lies past the payload ends
    // the walk: nothing after it can be placed.
    if (meta.text_len > std::numeric_limits<std::uint64_t>::max() - meta.file_len) break;
    const std::uint64_t length = meta.text_len + meta.file_len;
    if (length > payload.size() - offset) break;
    const crypto::ByteView slice = payload.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    offset += length;
    if (crypto::sha256_hex(slice) != meta.sha256) {
      log.warn("sync: checksum mismatch for {}", meta.id);
      continue;
    }
    auto result = store_received_chat(app, group_id, meta, slice);
    if (!result) {
      log.warn("sync: {}", result.error());
      continue;
    }
    ++stored;
  }
  return stored;
}

asio::awaitable<void> catch_up_chat(AppHandle app, groups::SendTarget target) {
  auto& log = log::get("chat");
  AppState& state = app.state;
  const UnixMillis now = state.clock();
  const std::uint64_t since = now > kCatchUpWindowMs ? now - kCatchUpWindowMs : 0;
  std::vector<std::string> known = with_chat(state, target.group_id, [since](const GroupChat& chat) {
    std::vector<std::string> ids;
    for (const ChatRecord& r : chat.messages) {
      if (r.created_at > since) ids.push_back(r.id);
    }
    return ids;
  });
  const std::string group_id = target.group_id;
  const std::string name = target.name;
  auto request =
      std::make_shared<const proto::Frame>(proto::Frame{msg::ChatSync{state.me, since, std::move(known)}, {}});
  auto reply = co_await groups::sealed_request(app, std::move(target), std::move(request));
  if (!reply) {
    log.debug("sync with {}: {}", name, reply.error());
    co_return;
  }
  const auto* batch = std::get_if<msg::ChatBatch>(&reply->message);
  if (batch == nullptr) {
    log.debug("sync with {}: unexpected reply", name);
    co_return;
  }
  store_chat_batch(app, group_id, *batch, reply->payload);
  if (!batch->items.empty()) log.info("caught up {} chat messages from {}", batch->items.size(), name);
}

}  // namespace qf::app::chat
