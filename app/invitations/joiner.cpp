// The joining side: local attempts, the relay attempt, and storing the
// received group.
#include <memory>
#include <string>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "app/groups/groups.h"
#include "app/invitations/internal.h"
#include "app/storage/config.h"
#include "app/transport/relay_road.h"
#include "core/async/deadline.h"
#include "core/async/run_all.h"
#include "core/crypto/aead.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/pairing.h"
#include "core/labels/labels.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::invitations {
namespace {

using asio::ip::tcp;
using Kind = LanJoinFailure::Kind;
// Makes an await hand its error code back as a value instead of throwing, so connect_socket can
// return it as an ordinary result.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// In the calls here, text accompanies kFailed only. The other kinds say enough by themselves, and
// tally_lan_outcomes reads the text for kFailed alone.
LanJoinOutcome failure(std::string label, Kind kind, std::string text = {}) {
  return LanJoinOutcome{std::move(label), LanJoinFailure{kind, std::move(text)}};
}

// Holds the socket by reference across the await, so the caller must keep it alive until this
// ends. A false error code means connected.
asio::awaitable<std::error_code> connect_socket(tcp::socket& socket, tcp::endpoint endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, kTuple);
  co_return ec;
}

// One frame step with a deadline; the error is "timeout" or the frame
// error's text.
asio::awaitable<TextResult<void>> write_within(proto::ByteStream& stream, const proto::Frame& frame,
                                               milliseconds limit) {
  // The result has two layers: the outer one is empty when the deadline passed, the inner one
  // carries the frame error. The outer must be tested first, before it is dereferenced.
  auto r = co_await async::with_deadline(proto::write_frame(stream, frame), limit);
  if (!r) co_return std::string("timeout");
  if (!*r) co_return r->error().display();
  co_return TextResult<void>();
}

asio::awaitable<TextResult<proto::Frame>> read_within(proto::ByteStream& stream, milliseconds limit) {
  auto r = co_await async::with_deadline(proto::read_frame(stream), limit);
  if (!r) co_return std::string("timeout");
  if (!*r) co_return r->error().display();
  co_return std::move(*r).value();
}

// What the joiner makes of a PairReply: the invitation, or why not.
struct OpenedReply {
  // Ends in one of three states: wrong_code set, error set with no invitation, or invitation and
  // confirm_hex set together. Callers test wrong_code first, because invitation is empty in that
  // case too.
  std::optional<Invitation> invitation;
  bool wrong_code = false;  // SPAKE2 or the seal failed
  std::string error;        // the invitation did not read
  std::string confirm_hex;
};

// Shared by the local and the relay exchange. It consumes the pairing state, so a state serves one
// reply; the PairStart message must be taken from it beforehand. A peer message that is not hex
// counts as a wrong code, like a failed key agreement.
OpenedReply open_pair_reply(crypto::PairingState pairing, const msg::PairReply& reply, crypto::ByteView payload) {
  OpenedReply out;
  auto peer_message = crypto::hex_decode(reply.spake);
  if (!peer_message) {
    out.wrong_code = true;
    return out;
  }
  auto keys = crypto::pairing_finish(std::move(pairing), *peer_message);
  if (!keys) {
    out.wrong_code = true;
    return out;
  }
  // SPAKE2 gives each side a key even when the codes differ, so a mistyped code normally first
  // shows here, when the seal does not open under keys->enc.
  auto plain = crypto::aead_open(keys->enc, labels::kInvitationAad, payload);
  if (!plain) {
    out.wrong_code = true;
    return out;
  }
  // The view borrows the bytes of plain, so it must not outlive that buffer.
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto invitation = deserialize_invitation(text);
  // The seal has opened by now, so the code was right. Reporting this as error rather than
  // wrong_code leaves join_by_code free to try the relay.
  if (!invitation) {
    out.error = invitation.error();
    return out;
  }
  out.invitation = std::move(*invitation);
  out.confirm_hex = crypto::hex_encode(keys->confirm);
  return out;
}

// Runs four frames in strict turn: PairStart out, PairReply in, PairDone out, Ack in. Each step
// has its own deadline, so a slow peer can hold an attempt for up to twice reply_wait plus twice
// ack_wait.
asio::awaitable<LanJoinOutcome> exchange_on(tcp::socket& socket, AppHandle app, const std::string& label,
                                            const std::string& code, const SocketAddr& addr) {
  const InviteTimings timings = invite_timings(app.state);
  proto::AsioByteStream<tcp::socket> stream(socket);
  crypto::PairingState pairing = crypto::pairing_start(code, false);
  proto::Frame start{msg::PairStart{app.state.me, app.state.listen_port.load(), pairing.message_hex()}, {}};
  auto start_written = co_await write_within(stream, start, timings.reply_wait);
  if (!start_written) co_return failure(label, Kind::kFailed, start_written.error());
  auto reply = co_await read_within(stream, timings.reply_wait);
  if (!reply) co_return failure(label, Kind::kFailed, reply.error());
  const auto* pair_reply = std::get_if<msg::PairReply>(&reply->message);
  // A device that answers with something else is simply not inviting. The tally ignores this kind,
  // so it neither blocks the relay attempt nor changes the text the user sees.
  if (pair_reply == nullptr) co_return failure(label, Kind::kNotInviter);

  OpenedReply opened = open_pair_reply(std::move(pairing), *pair_reply, reply->payload);
  if (opened.wrong_code) co_return failure(label, Kind::kWrongCode);
  if (!opened.invitation) co_return failure(label, Kind::kFailed, opened.error);

  proto::Frame done{msg::PairDone{opened.confirm_hex}, {}};
  auto done_written = co_await write_within(stream, done, timings.ack_wait);
  if (!done_written) co_return failure(label, Kind::kFailed, done_written.error());
  auto ack = co_await read_within(stream, timings.ack_wait);
  if (!ack) co_return failure(label, Kind::kFailed, ack.error());
  const auto* final_ack = std::get_if<msg::Ack>(&ack->message);
  // The invitation is already open here, but it counts only once the inviter accepts the
  // confirmation. Without a positive Ack it is dropped and nothing is stored.
  if (final_ack == nullptr || !final_ack->ok) co_return failure(label, Kind::kWrongCode);
  co_return LanJoinOutcome{label, LanJoinSuccess{std::move(*opened.invitation), addr}};
}

// Runs the local attempts all at once and collects them in candidate order;
// every attempt is awaited.
asio::awaitable<std::vector<std::optional<LanJoinOutcome>>> run_lan_attempts(AppHandle app,
                                                                            std::vector<JoinCandidate> candidates,
                                                                            std::string code) {
  // Captures nothing and takes its arguments by value: a coroutine frame keeps its parameters, but
  // not the captures of the lambda it came from, which may be gone when it resumes.
  auto attempt = [](AppHandle app, JoinCandidate candidate, std::string code) -> asio::awaitable<LanJoinOutcome> {
    try {
      co_return co_await join_over_lan(app, std::move(candidate), std::move(code));
    } catch (const std::exception& e) {
      // Logged here while the exception text is at hand, since tally_lan_outcomes skips an empty
      // outcome silently.
      log::get("groups").debug("join attempt ended abnormally: {}", e.what());
      throw;
    }
  };
  std::vector<asio::awaitable<LanJoinOutcome>> attempts;
  // An asio awaitable does not run until it is awaited or spawned, so this loop only builds the
  // attempts. The code is copied into each one, while the candidate is moved.
  for (auto& candidate : candidates) attempts.push_back(attempt(app, std::move(candidate), code));
  auto executor = app.runtime.executor();
  co_return co_await async::run_all(executor, std::move(attempts));
}

}  // namespace

// Lists known peers that have an address, then the manual addresses not covered yet. The peers and
// config locks are taken in separate scopes, so they are never held together, and the manual list
// is copied to be parsed without a lock.
std::vector<JoinCandidate> join_candidates(AppState& state) {
  std::vector<JoinCandidate> out;
  {
    auto peers = state.peers.lock();
    for (const auto& [id, peer] : *peers) {
      if (peer.addrs.empty()) continue;
      out.push_back(JoinCandidate{peer.name, peer.addrs});
    }
  }
  std::vector<std::string> manual;
  {
    auto config = state.config.lock();
    manual = config->manual_peers;
  }
  for (const auto& text : manual) {
    auto addr = parse_socket_addr(text);
    if (!addr) continue;
    // The search covers entries added by this loop as well, so repeats among the manual addresses
    // collapse. With a peer at A and B and manual entries A, C, C, the result is that peer and one
    // candidate for C.
    bool known = false;
    for (const auto& c : out) {
      for (const auto& a : c.addrs) known = known || a == *addr;
    }
    if (known) continue;
    // A manual address has no device name, so its formatted text serves as the label and is what
    // the unreachable message would show.
    out.push_back(JoinCandidate{format_socket_addr(*addr), {*addr}});
  }
  return out;
}

// Tries the addresses one after another, each under its own connect limit: three dead addresses
// can take three times that limit before kUnreachable is returned.
asio::awaitable<LanJoinOutcome> join_over_lan(AppHandle app, JoinCandidate candidate, std::string code) {
  if (candidate.addrs.empty()) co_return failure(candidate.label, Kind::kFailed, std::string(transport::kNoAddress));
  auto executor = co_await asio::this_coro::executor;
  const milliseconds connect_limit = app.net.timings.connect;
  for (const SocketAddr& addr : candidate.addrs) {
    // A fresh socket for each address, so nothing is left over from a failed or timed-out connect.
    // Its destructor closes it when the loop moves on.
    tcp::socket socket(executor);
    auto connected =
        co_await async::with_deadline(connect_socket(socket, tcp::endpoint(addr.ip, addr.port)), connect_limit);
    // Two different failures: an empty result is a timeout, and a true error code is a connect
    // that failed.
    if (!connected || *connected) continue;
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Only the first address that connects is used, whatever follows.
    LanJoinOutcome outcome = co_await exchange_on(socket, app, candidate.label, code, addr);
    socket.close(ignored);
    co_return outcome;
  }
  co_return failure(candidate.label, Kind::kUnreachable);
}

// Carries the same exchange as exchange_on in two relay requests, PairStart for PairReply and
// PairDone for Ack. Unlike the local path it stores the group itself. A returned string is a
// failure text, which join_by_code only logs.
asio::awaitable<RelayJoinOutcome> join_via_relay(AppHandle app, std::string code) {
  transport::RelayRoad* relay = app.net.relay;
  if (relay == nullptr) co_return std::string(transport::kRelayOffline);
  // The room id is derived from the code, as invite_room does on the inviting side, so equal codes
  // lead both devices to the same room.
  auto inviter = co_await relay->pair_join(crypto::pair_room_id(code));
  if (!inviter) co_return inviter.error();

  crypto::PairingState pairing = crypto::pairing_start(code, false);
  proto::Frame start{msg::PairStart{app.state.me, app.state.listen_port.load(), pairing.message_hex()}, {}};
  transport::RelayOutcome first = co_await relay->request(*inviter, start, false);
  if (const auto* text = std::get_if<std::string>(&first)) co_return *text;
  // A queued PairStart brings no reply now, and the pairing state lives only in this coroutine, so
  // the join ends here. This case and the text must be handled before the std::get below, which
  // throws on another alternative.
  if (std::holds_alternative<transport::RelayQueued>(first)) co_return std::string(kInviterOffline);
  const auto& reply_frame = std::get<proto::Frame>(first);
  const auto* pair_reply = std::get_if<msg::PairReply>(&reply_frame.message);
  if (pair_reply == nullptr) co_return RelayNothing{};
  // The inviter answered through the relay: the first messages of the group
  // go there first too, instead of waiting out the addresses it listed.
  transport::mark_relay_route(app.state, *inviter, true);

  OpenedReply opened = open_pair_reply(std::move(pairing), *pair_reply, reply_frame.payload);
  if (opened.wrong_code) co_return RelayWrongCode{};
  if (!opened.invitation) co_return opened.error;

  proto::Frame done{msg::PairDone{opened.confirm_hex}, {}};
  transport::RelayOutcome second = co_await relay->request(*inviter, done, false);
  if (const auto* text = std::get_if<std::string>(&second)) co_return *text;
  const auto* reply = std::get_if<proto::Frame>(&second);
  const auto* ack = reply ? std::get_if<msg::Ack>(&reply->message) : nullptr;
  if (ack == nullptr || !ack->ok) co_return RelayWrongCode{};
  // No direct address has been proven here, so the inviter's listed addresses keep their order.
  auto stored = store_joined_group(app, std::move(*opened.invitation), std::nullopt);
  if (!stored) co_return stored.error();
  co_return std::move(*stored);
}

// Takes the first success in candidate order, not the fastest. Outcomes of unreachable A, success
// B, success C give B as the success and A in the unreachable list; C is dropped.
JoinTally tally_lan_outcomes(std::vector<std::optional<LanJoinOutcome>> outcomes) {
  JoinTally tally;
  for (auto& outcome : outcomes) {
    if (!outcome) continue;
    if (auto* success = std::get_if<LanJoinSuccess>(&outcome->result)) {
      if (!tally.success) tally.success = std::move(*success);
      continue;
    }
    const auto& why = std::get<LanJoinFailure>(outcome->result);
    switch (why.kind) {
      case Kind::kUnreachable:
        tally.unreachable.push_back(outcome->label);
        break;
      case Kind::kWrongCode:
        tally.wrong_code = true;
        break;
      case Kind::kFailed:
        log::get("groups").debug("join attempt with {}: {}", log::escape_for_log(outcome->label), log::escape_for_log(why.text));
        break;
      case Kind::kNotInviter:
        break;
    }
  }
  return tally;
}

// A wrong code outranks unreachable devices, which outrank the plain answer that no inviter was
// found.
std::string join_failure_text(const JoinTally& tally) {
  if (tally.wrong_code) return std::string(kJoinWrongCode);
  if (!tally.unreachable.empty()) {
    std::string names;
    for (std::size_t i = 0; i < tally.unreachable.size(); ++i) {
      // The separator closes one quotation and opens the next; the outer pair is added below.
      // Names A and B come out as «A», «B».
      if (i > 0) names += "», «";
      names += tally.unreachable[i];
    }
    return "Вижу в сети «" + names +
           "», но не могу к нему подключиться. Обычно это брандмауэр Windows на том устройстве: на нём откройте "
           "«Рядом в сети» → «Проверка связи» → «Разрешить Quillfern». Или наоборот: откройте приглашение на этом "
           "устройстве и введите код там.";
  }
  return std::string(kJoinNoInviter);
}

// Waits for all local attempts, then turns to the relay if none succeeded. Both paths get the
// digits extracted from the input, not the raw text.
asio::awaitable<TextResult<storage::Group>> join_by_code(AppHandle app, std::string code) {
  auto digits = crypto::code_digits(code);
  if (!digits) co_return std::string(kCodeFormat);
  std::vector<JoinCandidate> candidates = join_candidates(app.state);
  JoinTally tally = tally_lan_outcomes(co_await run_lan_attempts(app, std::move(candidates), *digits));
  if (tally.success) {
    co_return store_joined_group(app, std::move(tally.success->invitation), tally.success->addr);
  }
  transport::RelayRoad* relay = app.net.relay;
  // One wrong code from a local device ends the join without the relay, even if other devices
  // could not be reached.
  if (!tally.wrong_code && relay != nullptr && relay->connected()) {
    RelayJoinOutcome outcome = co_await join_via_relay(app, *digits);
    if (auto* group = std::get_if<storage::Group>(&outcome)) co_return std::move(*group);
    if (std::holds_alternative<RelayWrongCode>(outcome)) tally.wrong_code = true;
    if (const auto* text = std::get_if<std::string>(&outcome)) {
      log::get("groups").info("join via relay: {}", log::escape_for_log(*text));
    }
  }
  co_return join_failure_text(tally);
}

TextResult<storage::Group> store_joined_group(AppHandle app, Invitation invitation, std::optional<SocketAddr> addr) {
  storage::Group& group = invitation.group;
  if (group.id.starts_with("dm-") || group.id.starts_with("ct-") || group.direct || group.contact) {
    log::get("groups").warn("refused to join group {}: a direct or contact group", group.name);
    return std::string(kGroupNotJoinable);
  }
  storage::Member& inviter = invitation.inviter;
  // The names come from the inviter: kept as announced names are, cleaned
  // of the controls that would turn the text around them, and cut.
  group.name = text::clean_name(group.name);
  cut_announced_texts(inviter.name, inviter.platform);
  for (storage::Member& member : group.members) cut_announced_texts(member.name, member.platform);
  // The inviter goes first among the members: an invitation naming this
  // device as its inviter would make this device a member of its own copy.
  if (inviter.id == app.state.me.id) {
    log::get("groups").warn("refused to join group {}: the invitation names this device as the inviter", group.name);
    return std::string(kGroupNotJoinable);
  }
  if (addr) {
    const std::string text = format_socket_addr(*addr);
    // Erasing before inserting moves the proven address to the front without a duplicate: a, b, c
    // with b proven becomes b, a, c. The cut then drops addresses from the end.
    std::erase(inviter.addrs, text);
    inviter.addrs.insert(inviter.addrs.begin(), text);
    if (inviter.addrs.size() > kMaxInviterAddrs) inviter.addrs.resize(kMaxInviterAddrs);
  }
  const std::string& me = app.state.me.id;
  // Removes this device and any copy of the inviter, so the insert below leaves the inviter listed
  // once. X, me, inviter, Y becomes inviter, X, Y.
  std::erase_if(group.members, [&](const storage::Member& m) { return m.id == me || m.id == inviter.id; });
  group.members.insert(group.members.begin(), inviter);
  group.clipboard = true;
  group.agents = true;
  // Switches of the inviter's own device that must not turn on here.
  group.assistant = false;
  group.hidden = false;

  {
    // The lock is held until the save is done, because existing points into the locked config.
    auto config = app.state.config.lock();
    if (storage::Group* existing = storage::find_group(*config, group.id)) {
      // The stored key stays: a code exchange must not let anyone swap the
      // key of a group this device is already in.
      if (existing->key != group.key) {
        log::get("groups").warn("joined group {} offered another key; the stored key is kept", group.name);
      }
      // For a group already stored, only the name is replaced and unknown members are added; its
      // switches and known member records stay. Stored A, B with received B, C gives A, B, C.
      existing->name = group.name;
      // The caller gets this group back, so it must carry the key that is really stored.
      group.key = existing->key;
      for (const auto& member : group.members) {
        bool has = false;
        for (const auto& m : existing->members) has = has || m.id == member.id;
        if (!has) existing->members.push_back(member);
      }
    } else {
      config->groups.push_back(group);
    }
    config.save();
  }
  groups::seed_peers_from_groups(app.state);
  app.state.state_notify.wake_one();
  emit_state_changed(app.shell);
  log::get("groups").info("joined group {}", group.name);
  // group is a reference into the invitation parameter, so without the move the return would copy
  // it.
  return std::move(group);
}

}  // namespace qf::app::invitations
