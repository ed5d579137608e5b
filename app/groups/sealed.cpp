// The sealed envelope, sent by the transport's road, and what its answer means.
#include <algorithm>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "app/groups/groups.h"
#include "app/state/gate.h"
#include "app/transport/relay_road.h"
#include "core/crypto/aead.h"

namespace qf::app::groups {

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

TextResult<proto::Frame> seal_group_message(std::string_view group_id, const crypto::Key32& key,
                                            std::string_view from, const proto::Frame& inner) {
  // Only the head and the header are encoded; the payload is sealed from
  // where it lies behind them, so a large clip is neither copied nor held
  // a third time while it is sealed.
  if (inner.payload.size() > proto::kMaxPayloadBytes) return Unexpected{proto::FrameError::too_large().display()};
  auto encoded = proto::encode_frame(proto::Frame{inner.message, {}});
  if (!encoded) return Unexpected{encoded.error().display()};
  const auto head = proto::make_frame_head(static_cast<std::uint32_t>(encoded->size() - proto::kFrameHeadBytes),
                                           inner.payload.size());
  std::copy(head.begin(), head.end(), encoded->begin());
  const std::string aad = crypto::sealed_aad(group_id, from);
  proto::Frame envelope;
  envelope.message = msg::Sealed{std::string(group_id), std::string(from)};
  const crypto::ByteView parts[] = {*encoded, inner.payload};
  envelope.payload = crypto::aead_seal_parts(key, aad, parts);
  crypto::wipe(encoded->data(), encoded->size());
  return envelope;
}

bool relay_should_queue(const msg::Message& inner) {
  return std::holds_alternative<msg::Agent>(inner) || std::holds_alternative<msg::Leave>(inner) ||
         std::holds_alternative<msg::Chat>(inner) || std::holds_alternative<msg::Prefs>(inner);
}

namespace {

// What the other device's reply means (step "judge the reply").
TextResult<proto::Frame> judge_reply(const SendTarget& target, proto::Frame reply) {
  if (const auto* ack = std::get_if<msg::Ack>(&reply.message)) {
    if (ack->ok) return reply;
    return Unexpected{ack->error ? *ack->error : std::string(kRejected)};
  }
  if (const auto* sealed = std::get_if<msg::Sealed>(&reply.message)) {
    // Only the device we asked, in the group we asked in, may answer sealed.
    if (sealed->group == target.group_id && sealed->from == target.device_id) {
      auto plain = crypto::aead_open(target.key, crypto::sealed_aad(sealed->group, sealed->from), reply.payload);
      if (!plain) return Unexpected{std::string(kCannotDecryptReply)};
      auto inner = proto::decode_frame(*plain);
      if (!inner) return Unexpected{inner.error().display()};
      return std::move(*inner);
    }
  }
  return Unexpected{std::string(kUnexpectedReply)};
}

void record_outcome(AppState& state, const std::string& device_id, bool answered,
                    const TextResult<proto::Frame>& result) {
  const UnixMillis now = state.clock();
  auto peers = state.peers.lock();
  auto it = peers->find(device_id);
  if (it == peers->end()) return;
  Peer& peer = it->second;
  if (answered) {
    peer.online_at = now;
  } else {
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
struct LargeSeals {
  AsyncGate turns{kLargeSealsAtOnce};
  std::mutex mu;
  LargeSealCount count;
};

LargeSeals& large_seals(AppState& state) { return state.module_data<LargeSeals>(); }

// Counts one large sealed copy for as long as it may exist.
class CountedSeal {
 public:
  explicit CountedSeal(LargeSeals* seals) : seals_(seals) {
    if (seals_ == nullptr) return;
    std::lock_guard lock(seals_->mu);
    seals_->count.most = std::max(seals_->count.most, ++seals_->count.alive);
  }
  CountedSeal(const CountedSeal&) = delete;
  CountedSeal& operator=(const CountedSeal&) = delete;
  ~CountedSeal() {
    if (seals_ == nullptr) return;
    std::lock_guard lock(seals_->mu);
    --seals_->count.alive;
  }

 private:
  LargeSeals* seals_;
};

// Seals, sends and judges one request. `seals` is set for a large one that
// holds its turn: the sealed copy is counted from its sealing until the
// request is over (the road has let go of it by then).
asio::awaitable<TextResult<proto::Frame>> seal_and_request(AppHandle app, SendTarget target, InnerFrame inner,
                                                          LargeSeals* seals) {
  AppState& state = app.state;
  CountedSeal counted(seals);
  auto sealed = seal_group_message(target.group_id, target.key, state.me.id, *inner);
  if (!sealed) co_return Unexpected{sealed.error()};

  // A named road target: g++ 12 destroys braced temporaries in a co_await
  // expression twice.
  transport::RoadTarget road;
  road.device_id = target.device_id;
  road.addrs = target.addrs;
  road.queue = relay_should_queue(inner->message);
  auto outcome = co_await transport::request_by_road(app.net, std::move(road), std::move(*sealed));
  if (std::holds_alternative<transport::RelayQueued>(outcome)) {
    // Kept by the relay for later delivery: nothing is known about the
    // device yet, so its peer entry stays as it was.
    co_return proto::Frame{msg::Ack{true, std::nullopt}, {}};
  }
  auto* reply = std::get_if<proto::Frame>(&outcome);
  if (reply == nullptr) {
    TextResult<proto::Frame> failed = Unexpected{std::move(std::get<std::string>(outcome))};
    record_outcome(state, target.device_id, false, failed);
    co_return Unexpected{offline_error(failed.error())};
  }
  auto result = judge_reply(target, std::move(*reply));
  record_outcome(state, target.device_id, true, result);
  co_return result;
}

}  // namespace

LargeSealCount large_seal_count(AppState& state) {
  LargeSeals& seals = large_seals(state);
  std::lock_guard lock(seals.mu);
  return seals.count;
}

asio::awaitable<TextResult<proto::Frame>> sealed_request(AppHandle app, SendTarget target, InnerFrame inner) {
  if (inner->payload.size() < kLargeSealBytes) {
    co_return co_await seal_and_request(app, std::move(target), std::move(inner), nullptr);
  }
  LargeSeals& seals = large_seals(app.state);
  auto turn = co_await seals.turns.enter();
  co_return co_await seal_and_request(app, std::move(target), std::move(inner), &seals);
}

asio::awaitable<TextResult<void>> sealed_send(AppHandle app, SendTarget target, InnerFrame inner) {
  auto reply = co_await sealed_request(app, std::move(target), std::move(inner));
  if (!reply) co_return Unexpected{std::move(reply.error())};
  co_return TextResult<void>{};
}

}  // namespace qf::app::groups
