// The inviting side of the join exchange, on a local connection and through
// the relay.
#include <chrono>
#include <string>
#include <utility>

#include "app/groups/groups.h"
#include "app/invitations/internal.h"
#include "core/crypto/aead.h"
#include "core/crypto/encoding.h"
#include "core/crypto/pairing.h"
#include "core/labels/labels.h"
#include "core/log/log.h"

namespace qf::app::invitations {
namespace {

enum class Road { kLan, kRelay };

// Steps up to the PairReply, shared by both roads.
struct Prepared {
  proto::Frame reply;         // PairReply, or an ack refusal
  bool issued = false;        // reply is a PairReply
  bool reserved = false;      // an exchange slot is held (release it)
  InviteId invite;
  std::string group_id;
  std::string group_name;
  std::string confirm_hex;
};

// Removes relay joins that can no longer succeed.
void sweep_relay_joins(JoinBook& book, std::chrono::steady_clock::time_point now, milliseconds window) {
  for (auto it = book.relay_joins.begin(); it != book.relay_joins.end();) {
    if (now - it->second.started >= window) {
      it = book.relay_joins.erase(it);
    } else {
      ++it;
    }
  }
}

// One attempt of the invitation, taken before any key exchange: false when
// its attempts are used up or two exchanges are already running.
bool reserve_attempt(AppState& state, const InviteId& id, Road road, std::string_view joiner_id) {
  InvitationState& tables = tables_of(state);
  const auto now = tables.mono_now();
  const milliseconds window = tables.timings.snapshot().relay_join_window;
  auto book = tables.joins.lock();
  if (book->invite != id) {
    book->invite = id;
    book->attempts = 0;
    book->lan_in_flight = 0;
    book->relay_starting = 0;
  }
  sweep_relay_joins(*book, now, window);
  std::uint32_t in_flight = book->lan_in_flight + book->relay_starting;
  for (const auto& [joiner, entry] : book->relay_joins) {
    // A relay join of the same device is replaced by this one.
    if (entry.invite == id && !(road == Road::kRelay && joiner == joiner_id)) ++in_flight;
  }
  if (book->attempts >= kMaxAttempts || in_flight >= kMaxExchangesInFlight) return false;
  book->attempts += 1;
  if (road == Road::kLan) book->lan_in_flight += 1;
  if (road == Road::kRelay) book->relay_starting += 1;
  return true;
}

void release_lan_slot(AppState& state, const InviteId& id) {
  auto book = tables_of(state).joins.lock();
  if (book->invite == id && book->lan_in_flight > 0) book->lan_in_flight -= 1;
}

Prepared prepare_pair_reply(AppHandle app, const msg::DeviceInfo& joiner, std::string_view spake_hex, Road road) {
  Prepared out;
  auto invite = current_invite(app.state);
  if (!invite) {
    out.reply = refusal(kNoOpenInvite);
    return out;
  }
  auto group = group_copy(app.state, invite->group_id);
  if (!group) {
    out.reply = refusal(kGroupNotFound);
    return out;
  }
  out.invite = invite_id(*invite);
  if (!reserve_attempt(app.state, out.invite, road, joiner.id)) {
    log::get("groups").debug("pairing with {} refused: no attempt of this invitation left",
                             log::escape_for_log(joiner.name));
    out.reply = refusal(kNoOpenInvite);
    return out;
  }
  out.reserved = true;

  crypto::PairingState pairing = crypto::pairing_start(invite->code, true);
  const std::string own_message = pairing.message_hex();
  auto peer_message = crypto::hex_decode(spake_hex);
  std::optional<Result<crypto::PairingKeys>> keys;
  if (peer_message) keys.emplace(crypto::pairing_finish(std::move(pairing), *peer_message));
  if (!keys || !*keys) {
    count_wrong_code_for(app, out.invite);
    out.reply = refusal(kHandshakeFailed);
    return out;
  }

  Invitation invitation{*group, inviter_member(app.state, transport::local_ips())};
  const std::string json = serialize_invitation(invitation);
  crypto::Bytes sealed = crypto::aead_seal((**keys).enc, labels::kInvitationAad, crypto::as_bytes(json));
  out.confirm_hex = crypto::hex_encode((**keys).confirm);
  out.group_id = group->id;
  out.group_name = group->name;
  out.reply = proto::Frame{msg::PairReply{app.state.me, own_message}, std::move(sealed)};
  out.issued = true;
  return out;
}

}  // namespace

asio::awaitable<TextResult<void>> serve_pair_start(AppHandle app, transport::PeerConnection& conn,
                                                   msg::PairStart start) {
  const milliseconds write_limit = app.net.timings.inbound_write;
  Prepared prepared = prepare_pair_reply(app, start.device, start.spake, Road::kLan);
  struct SlotGuard {
    AppState& state;
    const Prepared& p;
    ~SlotGuard() {
      if (p.reserved) release_lan_slot(state, p.invite);
    }
  } guard{app.state, prepared};

  if (!prepared.issued) co_return co_await conn.write(prepared.reply, write_limit);
  auto reply_written = co_await conn.write(prepared.reply, write_limit);
  if (!reply_written) co_return reply_written;

  auto done = co_await conn.read(invite_timings(app.state).pair_done_wait);
  const msg::PairDone* pair_done = done ? std::get_if<msg::PairDone>(&done->message) : nullptr;
  if (pair_done == nullptr || !same_text(pair_done->confirm, prepared.confirm_hex)) {
    log::get("groups").warn("pairing with {} failed (wrong code?)", log::escape_for_log(start.device.name));
    count_wrong_code_for(app, prepared.invite);
    co_return co_await conn.write(refusal(kWrongCode), write_limit);
  }

  close_invite_if(app, prepared.invite);
  // The joiner stores the group only once it has the ack below: it is
  // caught up at its first greeting, when it can answer.
  groups::upsert_group_member(app, prepared.group_id, start.device,
                              transport::plain_addr(conn.remote().ip, start.port),
                              groups::CatchUp::kAtFirstGreeting);
  auto ack_written = co_await conn.write(ack_frame(true), write_limit);
  if (!ack_written) co_return ack_written;
  log::get("groups").info("{} joined group {}", log::escape_for_log(start.device.name), log::escape_for_log(prepared.group_name));
  app.state.state_notify.wake_one();
  emit_state_changed(app.shell);
  co_return TextResult<void>();
}

proto::Frame accept_invite_join(AppHandle app, const msg::DeviceInfo& joiner, std::string_view spake) {
  Prepared prepared = prepare_pair_reply(app, joiner, spake, Road::kRelay);
  if (!prepared.reserved) return std::move(prepared.reply);
  InvitationState& tables = tables_of(app.state);
  const auto now = tables.mono_now();
  const milliseconds window = tables.timings.snapshot().relay_join_window;
  {
    // The reserved slot turns into the waiting entry in one step, so the
    // in-flight limit never misses this exchange.
    auto book = tables.joins.lock();
    if (book->invite == prepared.invite && book->relay_starting > 0) book->relay_starting -= 1;
    if (prepared.issued) {
      sweep_relay_joins(*book, now, window);
      book->relay_joins.insert_or_assign(joiner.id,
                                         PendingRelayJoin{prepared.invite, joiner, prepared.confirm_hex, now});
    }
  }
  return std::move(prepared.reply);
}

proto::Frame finish_relay_join(AppHandle app, std::string_view sender_id, std::string_view confirm) {
  InvitationState& tables = tables_of(app.state);
  std::optional<PendingRelayJoin> entry;
  {
    auto book = tables.joins.lock();
    auto it = book->relay_joins.find(std::string(sender_id));
    if (it != book->relay_joins.end()) {
      entry = std::move(it->second);
      book->relay_joins.erase(it);
    }
  }
  if (!entry) {
    count_wrong_invite_code(app);
    return refusal(kWrongCode);
  }
  const auto now = tables.mono_now();
  const milliseconds window = tables.timings.snapshot().relay_join_window;
  const bool confirmed = same_text(entry->confirm, confirm) && now - entry->started < window;
  auto invite = current_invite(app.state);
  // The join must belong to the invitation that is open now: a late
  // confirmation of an older invitation neither joins nor closes the newer
  // one, and its wrong code is not counted against it.
  if (confirmed && invite && invite_id(*invite) == entry->invite) {
    close_invite_if(app, entry->invite);
    groups::upsert_group_member(app, entry->invite.group_id, entry->joiner, std::nullopt,
                                groups::CatchUp::kAtFirstGreeting);
    log::get("groups").info("{} joined via relay", log::escape_for_log(entry->joiner.name));
    app.state.state_notify.wake_one();
    emit_state_changed(app.shell);
    return ack_frame(true);
  }
  count_wrong_code_for(app, entry->invite);
  return refusal(kWrongCode);
}

}  // namespace qf::app::invitations
