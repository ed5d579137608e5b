// The sealed envelope, sent by the transport's road, and what its answer means.
#include <algorithm>
#include <span>
#include <optional>
#include <memory>
#include <array>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "app/groups/envelope.h"
#include "app/groups/groups.h"
#include "app/groups/member_addrs.h"
#include "app/state/gate.h"
#include "app/transport/relay_road.h"
#include "core/crypto/aead.h"
#include "core/protocol/frame_stream.h"

namespace qf::app::groups {

namespace {

// Failures of an answer written by its handler, for the logs.
constexpr std::string_view kAnswerEndedEarly = "the answer ended before its announced size";
constexpr std::string_view kNoWayBack = "no road to answer on";
constexpr std::string_view kRelayAnswerDropped = "the relay connection ended before the answer left";

}  // namespace

std::string offline_error(std::string_view cause) { return fmt::format("не в сети ({})", cause); }

std::string clipboard_off_error(std::string_view device_name, std::string_view group_name) {
  return fmt::format("на «{}» общий буфер для группы «{}» выключен", device_name, group_name);
}

std::string agents_off_error(std::string_view device_name, std::string_view group_name) {
  return fmt::format("на «{}» ИИ-агенты для группы «{}» выключены", device_name, group_name);
}

std::string old_version_error(std::string_view member_name) {
  return fmt::format("На «{}» старая версия Quillfern — обновите её, чтобы писать лично.", member_name);
}

namespace {

// The inner frame's head and JSON section as they stand in front of a
// payload of `payload_size` bytes: only they are encoded; the payload is
// sealed from where it lies behind them (or as it is made), so a large clip
// is neither copied nor held a third time.
proto::FrameResult<crypto::Bytes> inner_head_for(const msg::Message& message, std::uint64_t payload_size) {
  if (payload_size > proto::kMaxPayloadBytes) return proto::FrameError::too_large();
  auto encoded = proto::encode_frame(proto::Frame{message, {}});
  if (!encoded) return encoded.error();
  const auto head = proto::make_frame_head(static_cast<std::uint32_t>(encoded->size() - proto::kFrameHeadBytes),
                                           payload_size);
  std::copy(head.begin(), head.end(), encoded->begin());
  return std::move(*encoded);
}

TextResult<crypto::Bytes> encoded_inner_head(const proto::Frame& inner) {
  auto head = inner_head_for(inner.message, inner.payload.size());
  if (!head) return Unexpected{head.error().display()};
  return std::move(*head);
}

}  // namespace

TextResult<proto::Frame> seal_group_message(std::string_view group_id, const crypto::Key32& key,
                                            std::string_view from, const proto::Frame& inner) {
  auto encoded = encoded_inner_head(inner);
  if (!encoded) return Unexpected{std::move(encoded.error())};
  const std::string aad = crypto::sealed_aad(group_id, from);
  proto::Frame envelope;
  envelope.message = msg::Sealed{std::string(group_id), std::string(from)};
  if (inner.payload.size() < kLargeSealBytes) {
    const crypto::ByteView parts[] = {*encoded, inner.payload};
    envelope.payload = crypto::aead_seal_parts(key, aad, parts);
  } else {
    // A large copy is sealed behind room for the envelope's own head and
    // JSON section, so that the relay's encoding takes it where it lies
    // (proto::encode_frame): one copy, never two.
    auto front = proto::encode_frame(proto::Frame{envelope.message, {}});
    if (!front) return Unexpected{front.error().display()};
    const std::size_t total = front->size() + crypto::kSealOverhead + encoded->size() + inner.payload.size();
    crypto::Bytes block;
    crypto::reserve_bulk(block, total);
    block.resize(total);
    crypto::SealStream stream(key, aad);
    std::uint8_t* out = block.data() + front->size();
    std::copy(stream.nonce().begin(), stream.nonce().end(), out);
    out += crypto::kSealNonceBytes;
    stream.seal(*encoded, out);
    out += encoded->size();
    stream.seal(inner.payload.view(), out);
    out += inner.payload.size();
    const auto tag = stream.finish();
    std::copy(tag.begin(), tag.end(), out);
    envelope.payload = proto::Payload(std::move(block), front->size());
  }
  crypto::wipe(encoded->data(), encoded->size());
  return envelope;
}

bool relay_should_queue(const msg::Message& inner) {
  return std::holds_alternative<msg::Agent>(inner) || std::holds_alternative<msg::Leave>(inner) ||
         std::holds_alternative<msg::Chat>(inner) || std::holds_alternative<msg::Prefs>(inner);
}

namespace {

// What the other device's reply means (step "judge the reply"): a chat
// catch-up is answered with the asked device's sealed batch in the asked
// group, every other request with an ack; anything else is no answer to
// it, whoever sent it.
TextResult<proto::Frame> judge_reply(AppHandle app, const SendTarget& target, bool sealed_answer,
                                     proto::Frame reply) {
  if (const auto* ack = std::get_if<msg::Ack>(&reply.message)) {
    if (!ack->ok) return Unexpected{ack->error ? *ack->error : std::string(kRejected)};
    if (sealed_answer) return Unexpected{std::string(kUnexpectedReply)};
    return reply;
  }
  const auto* sealed = std::get_if<msg::Sealed>(&reply.message);
  if (sealed == nullptr || !sealed_answer || sealed->group != target.group_id || sealed->from != target.device_id) {
    return Unexpected{std::string(kUnexpectedReply)};
  }
  // Opened and decoded where it arrived: a large answer (a catch-up with
  // files) is never copied, and its payload is the memory it came in.
  proto::Payload& payload = reply.payload;
  const EnvelopeNonce nonce = envelope_nonce(std::span<const std::uint8_t>(payload.data(), payload.size()));
  if (!crypto::aead_open_in_place(target.key, crypto::sealed_aad(sealed->group, sealed->from), payload.writable())) {
    return Unexpected{std::string(kCannotDecryptReply)};
  }
  // An answer of the device's own, sealed afresh: a copy of an earlier one
  // (which anyone who saw it go by can send) answers nothing.
  if (!claim_envelope(app, nonce)) {
    crypto::wipe(payload.data(), payload.size());
    return Unexpected{std::string(kUnexpectedReply)};
  }
  payload.drop_front(crypto::kSealNonceBytes);
  payload.drop_back(crypto::kSealTagBytes);
  auto inner = proto::decode_frame_in_place(payload);
  crypto::wipe(payload.data(), payload.size());
  if (!inner) return Unexpected{inner.error().display()};
  return std::move(*inner);
}

// What an attempt shows of the device: its own sealed answer is a sign of
// life; an ack, which anyone at the address (or the relay) can write, is
// an answer to the request and nothing more; no answer at all leaves it
// online only on the strength of its own recent message.
void record_outcome(AppState& state, const std::string& device_id, bool answered, bool sealed_answer,
                    const TextResult<proto::Frame>& result) {
  const UnixMillis now = state.clock();
  auto peers = state.peers.lock();
  auto it = peers->find(device_id);
  if (it == peers->end()) return;
  Peer& peer = it->second;
  if (sealed_answer && result.has_value()) {
    peer.online_at = now;
    peer.presence_at = now;
  } else if (!answered) {
    // A device that sent us a group message moments ago stays online on the
    // strength of that message, even when our own request found no road.
    peer.online_at = is_online_at(peer.presence_at, now) ? peer.presence_at : 0;
  }
  peer.last_ok = result.has_value();
  if (result.has_value()) {
    peer.last_error.reset();
  } else {
    peer.last_error = result.error();
  }
}

}  // namespace

namespace {

// The turns of this device's large sealed copies and their count.
struct LargeSealState {
  AsyncGate turns{kLargeSealsAtOnce};
  AsyncGate relay_copy{1};  // taken after a turn, never before
  std::mutex mu;
  LargeSealCount count;
};

LargeSealState& large_seals(AppState& state) { return state.module_state<LargeSealState>(); }

// Counts one large sealed copy for as long as it may exist.
class CountedSeal {
 public:
  explicit CountedSeal(LargeSealState& seals) : seals_(seals) {
    std::lock_guard lock(seals_.mu);
    seals_.count.most = std::max(seals_.count.most, ++seals_.count.alive);
  }
  CountedSeal(const CountedSeal&) = delete;
  CountedSeal& operator=(const CountedSeal&) = delete;
  ~CountedSeal() {
    std::lock_guard lock(seals_.mu);
    --seals_.count.alive;
  }

 private:
  LargeSealState& seals_;
};

// The envelope's payload made while it is written: the nonce, the sealed
// inner head, the sealed inner payload in pieces, then the tag. Every
// source draws its own nonce, so a retried exchange seals anew.
class SealingSource final : public proto::PayloadSource {
 public:
  SealingSource(const crypto::Key32& key, const std::string& aad, std::shared_ptr<const crypto::Bytes> head,
                InnerFrame inner)
      : stream_(key, aad), head_(std::move(head)), inner_(std::move(inner)) {}

  std::uint64_t size() const override {
    return crypto::kSealOverhead + head_->size() + inner_->payload.size();
  }

  std::size_t next(std::span<std::uint8_t> out) override {
    std::size_t filled = 0;
    auto give = [&](crypto::ByteView part, std::size_t& done, bool seal) {
      const std::size_t n = std::min(out.size() - filled, part.size() - done);
      if (n == 0) return;
      if (seal) {
        stream_.seal(part.subspan(done, n), out.data() + filled);
      } else {
        std::copy_n(part.data() + done, n, out.data() + filled);
      }
      done += n;
      filled += n;
    };
    give(crypto::ByteView(stream_.nonce()), nonce_done_, false);
    give(crypto::ByteView(*head_), head_done_, true);
    give(inner_->payload.view(), payload_done_, true);
    if (!tag_ && head_done_ == head_->size() && payload_done_ == inner_->payload.size()) tag_ = stream_.finish();
    if (tag_) give(crypto::ByteView(*tag_), tag_done_, false);
    return filled;
  }

 private:
  crypto::SealStream stream_;
  std::shared_ptr<const crypto::Bytes> head_;
  InnerFrame inner_;
  std::optional<std::array<std::uint8_t, crypto::kSealTagBytes>> tag_;
  std::size_t nonce_done_ = 0, head_done_ = 0, payload_done_ = 0, tag_done_ = 0;
};

// The envelope written on a direct connection, sealed as it goes out.
asio::awaitable<Result<void, proto::FrameError>> write_sealing(proto::ByteStream& stream, SendTarget target,
                                                               std::string from,
                                                               std::shared_ptr<const crypto::Bytes> head,
                                                               InnerFrame inner) {
  SealingSource source(target.key, crypto::sealed_aad(target.group_id, from), std::move(head), std::move(inner));
  // A named message: g++ 12 destroys braced temporaries in a co_await
  // expression twice.
  const msg::Message envelope = msg::Sealed{target.group_id, std::move(from)};
  co_return co_await proto::write_frame(stream, envelope, source);
}

// What a large sealed copy for the relay holds until the relay link is done
// with it: a large turn, the relay-copy gate (taken after the turn, never
// before) and its place in the count; let go in that order's reverse.
struct RelayCopy {
  explicit RelayCopy(LargeTurn t) : turn(std::move(t)) {}
  LargeTurn turn;
  std::optional<AsyncGate::Hold> copy;
  std::optional<CountedSeal> counted;
};

// Takes a turn (unless `turn` is one already), then the relay-copy gate.
asio::awaitable<std::shared_ptr<RelayCopy>> enter_relay_copy(AppState& state, LargeTurn turn) {
  LargeSealState& seals = large_seals(state);
  if (!turn) turn = co_await take_large_turn(state);
  auto held = std::make_shared<RelayCopy>(std::move(turn));
  held->copy.emplace(co_await seals.relay_copy.enter());
  held->counted.emplace(seals);
  co_return held;
}

// The envelope made whole for the relay, once this device's turn for a
// large sealed copy has come and no other such copy exists; the turn and
// the count go with it until the relay link has written it.
asio::awaitable<transport::WholeRequest> whole_for_relay(AppState* state, SendTarget target, InnerFrame inner) {
  auto held = co_await enter_relay_copy(*state, nullptr);
  auto sealed = seal_group_message(target.group_id, target.key, state->me.id, *inner);
  if (!sealed) co_return transport::WholeRequest{Unexpected{std::move(sealed.error())}, nullptr};
  co_return transport::WholeRequest{std::move(*sealed), std::move(held)};
}

// The reply of one sending, and how it reached the device.
struct Answered {
  proto::Frame reply;
  Reached reached;
};

// The envelope made whole for the relay, sealed anew for each sending: a
// large one as whole_for_relay makes it, a smaller one at once.
asio::awaitable<transport::WholeRequest> whole_sealed(AppState* state, SendTarget target, InnerFrame inner) {
  if (inner->payload.size() >= kLargeSealBytes) co_return co_await whole_for_relay(state, target, inner);
  auto sealed = seal_group_message(target.group_id, target.key, state->me.id, *inner);
  if (!sealed) co_return transport::WholeRequest{Unexpected{std::move(sealed.error())}, nullptr};
  co_return transport::WholeRequest{std::move(*sealed), nullptr};
}

// What the other device's answer means for the caller and for its peer
// entry, whichever road brought it; `answered_at`, the address whose direct
// exchange brought it (none: the relay did, or nobody).
TextResult<Answered> take_outcome(AppHandle app, const SendTarget& target, bool sealed_answer,
                                  transport::RoadOutcome outcome, const std::optional<SocketAddr>& answered_at) {
  AppState& state = app.state;
  if (std::holds_alternative<transport::RelayQueued>(outcome)) {
    // Kept by the relay for later delivery (the road takes that only for a
    // request that asked for it): nothing is known about the device yet,
    // so its peer entry stays as it was.
    return Answered{proto::Frame{msg::Ack{true, std::nullopt}, {}}, Reached::kQueued};
  }
  auto* reply = std::get_if<proto::Frame>(&outcome);
  if (reply == nullptr) {
    TextResult<proto::Frame> failed = Unexpected{std::move(std::get<std::string>(outcome))};
    record_outcome(state, target.device_id, false, false, failed);
    note_answer(state, target.device_id, false, std::nullopt);
    return Unexpected{offline_error(failed.error())};
  }
  auto result = judge_reply(app, target, sealed_answer, std::move(*reply));
  record_outcome(state, target.device_id, true, sealed_answer, result);
  note_answer(state, target.device_id, true, answered_at);
  if (!result) return Unexpected{std::move(result.error())};
  return Answered{std::move(*result), answered_at ? Reached::kDirect : Reached::kRelay};
}

transport::RoadTarget road_for(const SendTarget& target, const InnerFrame& inner) {
  // A named road target: g++ 12 destroys braced temporaries in a co_await
  // expression twice.
  transport::RoadTarget road;
  road.device_id = target.device_id;
  road.addrs = target.addrs;
  road.queue = relay_should_queue(inner->message);
  return road;
}

}  // namespace

void make_large_seal_state(AppState& state) { large_seals(state); }

LargeSealCount large_seal_count(AppState& state) {
  LargeSealState& seals = large_seals(state);
  std::lock_guard lock(seals.mu);
  LargeSealCount count = seals.count;
  count.waiting = seals.turns.waiting();
  count.turns = seals.turns.holders();
  count.copy_waiting = seals.relay_copy.waiting();
  return count;
}

asio::awaitable<LargeTurn> take_large_turn(AppState& state) {
  auto turn = co_await large_seals(state).turns.enter();
  co_return std::make_shared<AsyncGate::Hold>(std::move(turn));
}

namespace {

// The envelope of an inner answer written on a stream while it is sealed:
// its head and JSON section, the nonce, the sealed inner head, the sealed
// payload in pieces as `inner` makes them, the tag.
asio::awaitable<Result<void, proto::FrameError>> write_sealed_answer(proto::ByteStream& stream, const crypto::Key32& key,
                                                                     const std::string& group_id,
                                                                     const std::string& from, StreamedInner& inner) {
  using proto::FrameError;
  auto fail = [](std::string text) { return FrameError::io({proto::IoError::Kind::kInvalidData, std::move(text)}); };
  auto head = inner_head_for(inner.message, inner.payload_size);
  if (!head) co_return head.error();
  const std::uint64_t sealed_size = crypto::kSealOverhead + head->size() + inner.payload_size;
  if (sealed_size > proto::kMaxPayloadBytes) co_return FrameError::too_large();
  auto envelope = proto::encode_frame(proto::Frame{msg::Sealed{group_id, from}, {}});
  if (!envelope) co_return envelope.error();
  const auto envelope_head = proto::make_frame_head(
      static_cast<std::uint32_t>(envelope->size() - proto::kFrameHeadBytes), sealed_size);
  std::copy(envelope_head.begin(), envelope_head.end(), envelope->begin());

  crypto::SealStream sealing(key, crypto::sealed_aad(group_id, from));
  auto envelope_written = co_await proto::write_all(stream, *envelope);
  if (!envelope_written) co_return FrameError::io(envelope_written.error());
  auto nonce_written = co_await proto::write_all(stream, sealing.nonce());
  if (!nonce_written) co_return FrameError::io(nonce_written.error());
  sealing.seal(*head, head->data());
  auto head_written = co_await proto::write_all(stream, *head);
  if (!head_written) co_return FrameError::io(head_written.error());
  crypto::Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(inner.payload_size, proto::kWritePiece)));
  for (std::uint64_t written = 0; written < inner.payload_size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), inner.payload_size - written));
    auto got = co_await inner.next(std::span<std::uint8_t>(piece.data(), want));
    if (!got) co_return fail(std::move(got.error()));
    if (*got == 0 || *got > want) co_return fail(std::string(kAnswerEndedEarly));
    const std::span<std::uint8_t> made(piece.data(), *got);
    sealing.seal(crypto::ByteView(made), made.data());
    auto piece_written = co_await proto::write_all(stream, made);
    if (!piece_written) co_return FrameError::io(piece_written.error());
    written += *got;
  }
  const auto tag = sealing.finish();
  auto tag_written = co_await proto::write_all(stream, tag);
  if (!tag_written) co_return FrameError::io(tag_written.error());
  auto flushed = co_await stream.flush();
  if (!flushed) co_return FrameError::io(flushed.error());
  co_return Result<void, FrameError>();
}

// The envelope of an inner answer made whole, for the relay: its payload
// is read (through inner.next) straight into the block it is sealed in, a
// piece at a time, behind room for the envelope's own head and JSON section
// so that the relay encodes it where it lies. The bytes of
// seal_group_message, in one copy.
asio::awaitable<TextResult<proto::Frame>> seal_whole(const crypto::Key32& key, const std::string& group_id,
                                                     const std::string& from, StreamedInner& inner) {
  auto head = inner_head_for(inner.message, inner.payload_size);
  if (!head) co_return Unexpected{head.error().display()};
  const std::uint64_t sealed_size = crypto::kSealOverhead + head->size() + inner.payload_size;
  if (sealed_size > proto::kMaxPayloadBytes) co_return Unexpected{proto::FrameError::too_large().display()};
  const msg::Message envelope = msg::Sealed{group_id, from};
  auto front = proto::encode_frame(proto::Frame{envelope, {}});
  if (!front) co_return Unexpected{front.error().display()};
  // All the room at once, and the block grown into it a piece at a time:
  // nothing moves, and no pass over the whole block holds up this thread.
  crypto::Bytes block;
  crypto::reserve_bulk(block, front->size() + static_cast<std::size_t>(sealed_size));
  crypto::SealStream sealing(key, crypto::sealed_aad(group_id, from));
  block.resize(front->size() + crypto::kSealNonceBytes + head->size());
  std::copy(sealing.nonce().begin(), sealing.nonce().end(), block.begin() + static_cast<std::ptrdiff_t>(front->size()));
  sealing.seal(*head, block.data() + front->size() + crypto::kSealNonceBytes);
  crypto::wipe(head->data(), head->size());
  for (std::uint64_t done = 0; done < inner.payload_size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(proto::kWritePiece, inner.payload_size - done));
    const std::size_t at = block.size();
    block.resize(at + want);
    const std::span<std::uint8_t> piece(block.data() + at, want);
    auto got = co_await inner.next(piece);
    if (!got) co_return Unexpected{std::move(got.error())};
    if (*got == 0 || *got > want) co_return Unexpected{std::string(kAnswerEndedEarly)};
    block.resize(at + *got);
    sealing.seal(crypto::ByteView(piece.first(*got)), piece.data());
    done += *got;
  }
  const auto tag = sealing.finish();
  block.insert(block.end(), tag.begin(), tag.end());
  co_return proto::Frame{envelope, proto::Payload(std::move(block), front->size())};
}

}  // namespace

asio::awaitable<transport::Answer> answer_sealed(AppHandle app, const transport::Origin& origin, StreamedInner inner,
                                                 LargeTurn turn) {
  const auto key = decode_group_key(origin.group->key);
  if (!key) co_return transport::ack_refusal(kNotMember);
  const std::string group_id = origin.group->id;
  const std::string from = app.state.me.id;
  if (origin.connection != nullptr) {
    transport::RequestWriter write = [&](proto::ByteStream& stream) {
      return write_sealed_answer(stream, *key, group_id, from, inner);
    };
    auto written = co_await origin.connection->write_streamed(write, app.net.timings.inbound_write);
    if (!written) co_return Unexpected{std::move(written.error())};
    co_return std::nullopt;
  }
  if (origin.relay == nullptr) co_return Unexpected{std::string(kNoWayBack)};
  // A large copy is made in a turn and past the relay-copy gate, both held
  // with the frame until the link is done with it: the link writes one frame
  // at a time, so a second copy would only wait in its queue.
  std::shared_ptr<RelayCopy> held;
  if (inner.payload_size >= kLargeSealBytes) held = co_await enter_relay_copy(app.state, std::move(turn));
  turn.reset();
  auto sealed = co_await seal_whole(*key, group_id, from, inner);
  if (!sealed) co_return Unexpected{std::move(sealed.error())};
  const bool queued = co_await origin.relay->send(std::move(*sealed), std::move(held));
  if (!queued) co_return Unexpected{std::string(kRelayAnswerDropped)};
  co_return std::nullopt;
}

bool expects_sealed_answer(const msg::Message& inner) { return std::holds_alternative<msg::ChatSync>(inner); }

namespace {

// The sendings of one inner frame that may follow an answer "replayed":
// sealed anew, a sending is no copy of anything, so that answer tells of a
// copy of this very exchange that got there first (the network may copy
// what goes by), and is no final refusal.
constexpr int kReplayedRetries = 2;

asio::awaitable<TextResult<Answered>> send_sealed(AppHandle app, SendTarget target, InnerFrame inner) {
  AppState& state = app.state;
  auto head = encoded_inner_head(*inner);
  if (!head) co_return Unexpected{std::move(head.error())};
  auto shared_head = std::make_shared<const crypto::Bytes>(std::move(*head));
  const bool sealed_answer = expects_sealed_answer(inner->message);
  for (int retries = 0;; ++retries) {
    // Sealed anew for every exchange: each address, each retry, the relay.
    // On a direct connection it is sealed while it is written, so no sealed
    // copy of a large one exists there; the relay takes it whole (a large
    // one in turns).
    transport::RoadTarget road = road_for(target, inner);
    transport::StreamedRequest request;
    request.direct = [target, from = state.me.id, shared_head, inner](proto::ByteStream& stream) {
      return write_sealing(stream, target, from, shared_head, inner);
    };
    request.whole = [state = &state, target, inner]() { return whole_sealed(state, target, inner); };
    std::optional<SocketAddr> answered_at;
    auto outcome = co_await transport::request_by_road(app.net, std::move(road), std::move(request), &answered_at);
    auto answered = take_outcome(app, target, sealed_answer, std::move(outcome), answered_at);
    if (!answered && answered.error() == kReplayed && retries < kReplayedRetries) continue;
    co_return answered;
  }
}

}  // namespace

asio::awaitable<TextResult<proto::Frame>> sealed_request(AppHandle app, SendTarget target, InnerFrame inner) {
  auto answered = co_await send_sealed(app, std::move(target), std::move(inner));
  if (!answered) co_return Unexpected{std::move(answered.error())};
  co_return std::move(answered->reply);
}

asio::awaitable<TextResult<Reached>> sealed_delivery(AppHandle app, SendTarget target, InnerFrame inner) {
  auto answered = co_await send_sealed(app, std::move(target), std::move(inner));
  if (!answered) co_return Unexpected{std::move(answered.error())};
  co_return answered->reached;
}

asio::awaitable<TextResult<void>> sealed_send(AppHandle app, SendTarget target, InnerFrame inner) {
  auto reached = co_await sealed_delivery(app, std::move(target), std::move(inner));
  if (!reached) co_return Unexpected{std::move(reached.error())};
  co_return TextResult<void>{};
}

}  // namespace qf::app::groups
