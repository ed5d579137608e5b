// Chat catch-up between devices: asking a member device for the items this
// device missed, answering such a request, and storing a batch.
//
// Items of third devices inside a batch are stored as the answering device
// presents them: without signatures on items, their author device cannot be
// checked here (the live road checks it against the envelope's sender, which
// proves only what groups::hand_on says).
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/runtime/blocking.h"
#include "app/state/gate.h"
#include "core/crypto/sha256.h"
#include "core/log/log.h"
#include "core/protocol/records_codec.h"

namespace qf::app::chat {

std::vector<ChatRecord> catch_up_candidates(AppState& state, std::string_view group_id, std::uint64_t since,
                                            const std::vector<std::string>& known, const BatchLimits& limits) {
  std::vector<ChatRecord> records = chat_snapshot(state, group_id);
  // The requester lists up to a whole chat of ids.
  const std::unordered_set<std::string_view> have(known.begin(), known.end());
  std::erase_if(records, [&](const ChatRecord& r) {
    return r.created_at <= since || have.contains(r.id) || r.text.size() > kMaxChatTextBytes;
  });
  if (records.size() > limits.max_items) {
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(limits.max_items));
  }
  return records;
}

namespace {

// What the asker is told when a file changed between the two reads of one
// answer; the next catch-up asks again.
constexpr std::string_view kAttachmentChanged = "a file changed while the catch-up answer was made";

// Pieces in which files are hashed and read.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

// Reads the whole of an open file in pieces into `take`; the bytes read.
Result<std::uint64_t, int> read_all(storage::FilePieces& file, crypto::Bytes& piece,
                                    const std::function<void(crypto::ByteView)>& take) {
  std::uint64_t done = 0;
  for (;;) {
    auto n = file.read(piece);
    if (!n) return Unexpected<int>{n.error()};
    if (*n == 0) return done;
    take(crypto::ByteView(piece.data(), *n));
    done += *n;
  }
}

}  // namespace

BatchPlan plan_chat_batch(AppState& state, const std::vector<ChatRecord>& candidates, const BatchLimits& limits) {
  const AttachmentReader open = attachment_reader(state);
  BatchPlan plan;
  plan.batch = msg::ChatBatch{state.me, {}};
  crypto::Bytes piece(kReadPiece);
  std::uint64_t budget = limits.file_budget;
  std::uint64_t meta_bytes = 0;
  for (const ChatRecord& r : candidates) {
    crypto::Sha256 hasher;
    hasher.update(crypto::as_bytes(r.text));
    std::uint64_t file_len = 0;
    // The budget counts the bytes on disk, never the size the sender
    // declared: a file that claims 0 bytes cannot slip through once the
    // budget is spent.
    if (r.file_path) {
      if (auto file = open(std::filesystem::path(*r.file_path), budget)) {
        auto got = read_all(*file, piece, [&](crypto::ByteView bytes) { hasher.update(bytes); });
        if (got) {
          file_len = *got;
        } else {
          // A file that fails while it is read goes without its bytes.
          hasher = crypto::Sha256();
          hasher.update(crypto::as_bytes(r.text));
        }
      }
    }

    msg::ChatMeta meta;
    meta.id = r.id;
    meta.created_at = r.created_at;
    meta.device_id = r.device_id;
    meta.device_name = r.device_name;
    meta.author = r.author;
    meta.text_len = r.text.size();
    meta.file_name = r.file_name;
    meta.file_len = file_len;
    meta.file_size = r.file_size;
    meta.width = r.width;
    meta.height = r.height;
    meta.sha256 = hasher.finish_hex();
    meta.to = r.to;
    meta.ask = r.ask;
    meta.react_to = r.react_to;

    // The sealed answer must stay within the frame's limits; what does not
    // fit comes with the next catch-up, once these items are known there.
    const std::uint64_t this_meta = msg::chat_meta_record().to_compact(meta).size() + 1;
    const std::uint64_t payload_after = plan.payload_size + r.text.size() + file_len;
    if (payload_after > limits.max_payload || meta_bytes + this_meta > limits.max_meta_bytes) break;
    budget -= file_len;
    meta_bytes += this_meta;
    plan.payload_size = payload_after;
    BatchPlan::Slice slice;
    slice.text = r.text;
    if (file_len > 0) slice.file = std::filesystem::path(*r.file_path);
    slice.file_len = file_len;
    plan.slices.push_back(std::move(slice));
    plan.batch.items.push_back(std::move(meta));
  }
  return plan;
}

TextResult<crypto::Bytes> read_batch_payload(AppState& state, const BatchPlan& plan) {
  const AttachmentReader open = attachment_reader(state);
  crypto::Bytes payload;
  // One buffer of the final size, so a batch of large files is never copied
  // while it grows.
  crypto::reserve_bulk(payload, static_cast<std::size_t>(plan.payload_size));
  crypto::Bytes piece(kReadPiece);
  for (const BatchPlan::Slice& slice : plan.slices) {
    payload.insert(payload.end(), slice.text.begin(), slice.text.end());
    if (!slice.file) continue;
    auto file = open(*slice.file, slice.file_len);
    std::uint64_t got = 0;
    if (file) {
      auto read = read_all(*file, piece, [&](crypto::ByteView bytes) { payload.insert(payload.end(), bytes.begin(), bytes.end()); });
      got = read ? *read : 0;
    }
    if (!file || got != slice.file_len) return Unexpected{std::string(kAttachmentChanged)};
  }
  return payload;
}

proto::Frame build_chat_batch(AppHandle app, std::string_view group_id, std::uint64_t since,
                              const std::vector<std::string>& known, const BatchLimits& limits) {
  BatchPlan plan = plan_chat_batch(app.state, catch_up_candidates(app.state, group_id, since, known, limits), limits);
  auto payload = read_batch_payload(app.state, plan);
  // A file that changed between the two reads: nothing is answered now, and
  // the next catch-up asks again.
  if (!payload) return proto::Frame{msg::ChatBatch{app.state.me, {}}, {}};
  return proto::Frame{std::move(plan.batch), std::move(*payload)};
}

namespace {

// The answers under way per (asking device, group): one at a time each.
struct CatchUpAnswersState {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<AsyncGate>> gates;
};

// Holds the (device, group) gate while it lives.
struct AnswerHold {
  std::shared_ptr<AsyncGate> gate;
  std::optional<AsyncGate::Hold> hold;
};

asio::awaitable<std::unique_ptr<AnswerHold>> enter_answer(AppState& state, const std::string& asker,
                                                          const std::string& group_id) {
  auto hold = std::make_unique<AnswerHold>();
  {
    CatchUpAnswersState& answers = state.module_state<CatchUpAnswersState>();
    std::lock_guard lock(answers.mu);
    std::erase_if(answers.gates, [](const auto& entry) { return entry.second.expired(); });
    // The id and the group, with a separator neither holds.
    std::weak_ptr<AsyncGate>& slot = answers.gates[asker + '\n' + group_id];
    hold->gate = slot.lock();
    if (!hold->gate) {
      hold->gate = std::make_shared<AsyncGate>(1);
      slot = hold->gate;
    }
  }
  hold->hold.emplace(co_await hold->gate->enter());
  co_return hold;
}

// The payload of a planned answer, made piece by piece while it is written:
// texts from memory, files read on the blocking pool, each file checked to
// hold as many bytes as the plan found.
class AnswerPayload {
 public:
  AnswerPayload(AppState& state, BatchPlan plan) : open_(attachment_reader(state)), plan_(std::move(plan)) {}

  asio::awaitable<TextResult<std::size_t>> next(AppHandle app, std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (slice_ < plan_.slices.size() && filled < out.size()) {
      const BatchPlan::Slice& slice = plan_.slices[slice_];
      if (text_done_ < slice.text.size()) {
        const std::size_t n = std::min(out.size() - filled, slice.text.size() - text_done_);
        std::copy_n(slice.text.data() + text_done_, n, out.data() + filled);
        text_done_ += n;
        filled += n;
        continue;
      }
      if (slice.file && file_done_ < slice.file_len) {
        // Texts first go out on their own: a file piece is read alone.
        if (filled > 0) break;
        const std::span<std::uint8_t> room =
            out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), slice.file_len - file_done_)));
        auto read = [this, room, &slice]() -> TextResult<std::size_t> {
          if (!file_) {
            auto opened = open_(*slice.file, slice.file_len);
            if (!opened) return Unexpected{std::string(kAttachmentChanged)};
            file_.emplace(std::move(*opened));
          }
          auto n = file_->read(room);
          if (!n || *n == 0) return Unexpected{std::string(kAttachmentChanged)};
          return *n;
        };
        auto got = co_await on_blocking_pool(app.runtime, std::move(read));
        if (!got) co_return Unexpected{std::move(got.error())};
        file_done_ += *got;
        co_return *got;
      }
      ++slice_;
      text_done_ = 0;
      file_done_ = 0;
      file_.reset();
    }
    co_return filled;
  }

 private:
  const AttachmentReader open_;
  const BatchPlan plan_;
  std::size_t slice_ = 0;
  std::size_t text_done_ = 0;
  std::uint64_t file_done_ = 0;
  std::optional<storage::FilePieces> file_;
};

// The payload of an answer read whole beforehand, handed out in pieces.
class HeldPayload {
 public:
  explicit HeldPayload(crypto::Bytes bytes) : bytes_(std::move(bytes)) {}

  asio::awaitable<TextResult<std::size_t>> next(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), bytes_.size() - done_);
    std::copy_n(bytes_.data() + done_, n, out.data());
    done_ += n;
    co_return n;
  }

 private:
  const crypto::Bytes bytes_;
  std::size_t done_ = 0;
};

}  // namespace

asio::awaitable<transport::Answer> answer_catch_up(AppHandle app, transport::Delivery d) {
  AppState& state = app.state;
  const auto& sync = std::get<msg::ChatSync>(d.message);
  const std::string group_id = d.origin.group->id;
  const std::string asker = d.origin.sender.value_or(std::string());
  // A second request of the same device in the same group waits for the
  // answer under way, and then leaves out what that answer carried.
  auto answering = co_await enter_answer(state, asker, group_id);
  // Items on their way to the asking device by the live road, or in an
  // answer to it moments ago, count as known.
  std::vector<std::string> known = sync.known;
  for (std::string& id : items_under_way_to(state, asker)) known.push_back(std::move(id));
  const BatchLimits limits;
  const std::uint64_t since = sync.since;
  auto look = [&state, &group_id, since, &known, &limits] {
    return catch_up_candidates(state, group_id, since, known, limits);
  };
  std::vector<ChatRecord> candidates = co_await on_blocking_pool(app.runtime, std::move(look));
  // An answer with files reads, seals and sends in the turns of large
  // copies, from its first read to the end of its write (through the relay:
  // until the relay link has written it).
  groups::LargeTurn turn;
  if (std::any_of(candidates.begin(), candidates.end(), [](const ChatRecord& r) { return r.file_path.has_value(); })) {
    turn = co_await groups::take_large_turn(state);
  }
  auto plan_job = [&state, &candidates, &limits] { return plan_chat_batch(state, candidates, limits); };
  BatchPlan plan = co_await on_blocking_pool(app.runtime, std::move(plan_job));
  std::vector<LiveSend> carried;
  carried.reserve(plan.batch.items.size());
  for (const msg::ChatMeta& item : plan.batch.items) carried.emplace_back(state, asker, item.id);
  if (plan.payload_size < groups::kLargeSealBytes) turn.reset();

  // Answered on the road the request came by, so that what it carries
  // counts as delivered only once the writer is done with its bytes.
  const bool own_road = d.origin.connection != nullptr || d.origin.relay != nullptr;
  groups::StreamedInner inner;
  inner.message = plan.batch;
  inner.payload_size = plan.payload_size;
  if (plan.payload_size >= groups::kLargeSealBytes && own_road) {
    // Read while it is sealed: on a connection neither the answer nor its
    // sealed copy is ever held whole, through the relay only the copy.
    auto payload = std::make_shared<AnswerPayload>(state, std::move(plan));
    inner.next = [app, payload](std::span<std::uint8_t> out) { return payload->next(app, out); };
  } else {
    auto read_job = [&state, &plan] { return read_batch_payload(state, plan); };
    TextResult<crypto::Bytes> payload = co_await on_blocking_pool(app.runtime, std::move(read_job));
    if (!payload) co_return transport::ack_refusal(payload.error());
    if (!own_road) {
      // Handed back whole for the group layer to seal: nothing tells here
      // when it leaves.
      for (LiveSend& item : carried) item.delivered();
      co_return proto::Frame{std::move(plan.batch), std::move(*payload)};
    }
    auto held = std::make_shared<HeldPayload>(std::move(*payload));
    inner.next = [held](std::span<std::uint8_t> out) { return held->next(out); };
  }
  transport::Answer answer = co_await groups::answer_sealed(app, d.origin, std::move(inner), std::move(turn));
  if (answer && !*answer) {
    for (LiveSend& item : carried) item.delivered();
  }
  co_return answer;
}

asio::awaitable<std::size_t> store_chat_batch(AppHandle app, std::string sender, std::string_view group_id,
                                              const msg::ChatBatch& batch,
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
    auto result =
        co_await store_received_chat_off_network(app, pictures::answer_from(sender), std::string(group_id), meta, slice);
    if (!result) {
      log.warn("sync: {}", result.error());
      continue;
    }
    ++stored;
  }
  co_return stored;
}

asio::awaitable<void> catch_up_chat(AppHandle app, groups::SendTarget target) {
  auto& log = log::get("chat");
  AppState& state = app.state;
  // What the relay has handed over is stored first (the messages it kept
  // for this device come right after a login), so that the list below
  // holds them and the answer does not bring them again.
  if (app.net.relay != nullptr) co_await app.net.relay->settle(app.options.timings.relay_settle_limit);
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
  const std::string device_id = target.device_id;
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
  co_await store_chat_batch(app, device_id, group_id, *batch, reply->payload);
  if (!batch->items.empty()) log.info("caught up {} chat messages from {}", batch->items.size(), name);
}

}  // namespace qf::app::chat
