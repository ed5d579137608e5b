/*
 * Decides what the test relay answers, without touching a socket: each request comes in as a
 * session id and a decoded frame, and the result is an Outbox of frames to send, some delayed, and
 * sessions to close, which the caller carries out in order. A session's first frame must go to
 * login(), which ties it to a device; handle() makes no login check of its own and takes the
 * sender from that tie. Sends reach a live session or wait in held_ until the device's next
 * accepted login. Public switches and scripts bend single answers so that tests can provoke
 * faults. When a connection ends, ended() must run so that its device counts as offline.
 */
#include "support/test_relay/relay_core.h"

#include <algorithm>
#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/account/account.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "core/crypto/signature.h"
#include "core/log/log.h"

namespace qf::test {

// The returned function owns both tables, so it may outlive the caller's copies. Rows must match
// the whole nick and prefixes only its start, both case-sensitive: with row "root" and prefix
// "sys", "root" and "system" are reserved but "root2" is not. An empty prefix would reserve every
// nick.
std::function<bool(std::string_view)> reserved_by_table(std::vector<std::string> rows,
                                                        std::vector<std::string> prefixes) {
  return [rows = std::move(rows), prefixes = std::move(prefixes)](std::string_view nick) {
    return std::find(rows.begin(), rows.end(), nick) != rows.end() ||
           std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return nick.starts_with(p); });
  };
}

std::optional<std::string> message_id(const msg::Message& m) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        // Settled at compile time for each message kind, so a new kind with a string id is picked
        // up without an edit here.
        if constexpr (requires { { v.id } -> std::convertible_to<std::string>; }) {
          return v.id;
        } else {
          return std::nullopt;
        }
      },
      m);
}

}  // namespace qf::test

namespace qf::test::relay {
namespace {

// In milliseconds: the sliding minute over which pair_join counts a device's joins.
constexpr UnixMillis kJoinWindow = 60'000;
constexpr std::size_t kMaxDeviceIdBytes = 256;

// Upper case is refused because nick_set compares keys as text, so a key must have one spelling.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool verifies(std::string_view sign_pub, const std::string& text, std::string_view sig) {
  return crypto::verify_signature(sign_pub, crypto::as_bytes(text), sig);
}

msg::Ack refusal(std::string text) { return msg::Ack{false, std::move(text)}; }

}  // namespace

// Encoding failure is logged and gives empty bytes, so callers get no error to handle.
crypto::Bytes frame_bytes(msg::Message message, crypto::Bytes payload) {
  auto bytes = proto::encode_frame(proto::Frame{std::move(message), std::move(payload)});
  if (!bytes) {
    log::get("test_relay").error("test relay: cannot encode a frame: {}", bytes.error().display());
    return {};
  }
  return std::move(*bytes);
}

// The update keys come from a seed generated for this instance, so offers have to be checked
// against this relay's own update key.
RelayCore::RelayCore(TestRelayOptions opts)
    : options(std::move(opts)), update_keys_(account::derive_account_keys(account::generate_account_seed())) {
  pair_answer = PairAnswer{};
}

// A request from a silent device still takes effect; just its answer is withheld. Close entries
// are pushed into the Outbox directly, so a silent device can still be disconnected.
void RelayCore::reply(Outbox& out, SessionId session, msg::Message message, crypto::Bytes payload) const {
  if (silent(session)) return;
  out.push_back(Outgoing{session, frame_bytes(std::move(message), std::move(payload))});
}

bool RelayCore::silent(SessionId session) const {
  auto it = sessions_.find(session);
  return it != sessions_.end() && silent_devices.contains(it->second.device);
}

// Having an entry in sessions_ is not enough: login() creates one before it has judged the login.
bool RelayCore::logged_in(SessionId session) const {
  auto it = sessions_.find(session);
  return it != sessions_.end() && it->second.logged_in;
}

// live_ holds accepted logins only, so a device whose login was refused counts as offline here,
// while device_of() still gives the name that session claimed.
std::optional<SessionId> RelayCore::session_of(const std::string& device) const {
  auto it = live_.find(device);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

std::string RelayCore::device_of(SessionId session) const {
  auto it = sessions_.find(session);
  return it == sessions_.end() ? std::string() : it->second.device;
}

// Gives an Ack nobody asked for. An interval of zero turns it off; the timing itself is up to the
// caller.
Outbox RelayCore::keep_alive(SessionId session) const {
  Outbox out;
  if (logged_in(session) && options.ack_interval.count() > 0) reply(out, session, msg::Ack{true, std::nullopt});
  return out;
}

// ---- Login ----

Outbox RelayCore::login(SessionId session, const proto::Frame& frame) {
  Outbox out;
  Session& s = sessions_[session];
  const auto* login = std::get_if<msg::RelayLogin>(&frame.message);
  if (login == nullptr) {
    reply(out, session, refusal("login required"));
    // The close entry follows the refusal in the Outbox, so the client is told why before the
    // connection goes.
    out.push_back(Outgoing{session, {}, {}, true});
    return out;
  }
  // Set before the login is judged, because reply() looks the device up to see whether it is
  // silent. Without this a silent device would still get its login answer.
  s.device = login->device_id;
  LoginAnswer script;
  // Each login frame uses up one scripted answer, in order; a first frame of another kind uses
  // none.
  if (!login_script.empty()) {
    script = login_script.front();
    login_script.pop_front();
  }
  switch (script.kind) {
    case LoginAnswer::Kind::kNormal:
      return accept_login(session, *login);
    case LoginAnswer::Kind::kAck:
      // Even with script.ok true the session is not marked as logged in, and it is closed below.
      reply(out, session, msg::Ack{script.ok, script.error});
      break;
    case LoginAnswer::Kind::kOtherKind:
      reply(out, session, msg::RelayStatus{"login", false, std::nullopt});
      break;
    case LoginAnswer::Kind::kNoAnswer:
      // Returns past the close at the end, so the client is left waiting on an open connection.
      // kClose is the opposite: no answer, but closed.
      return out;
    case LoginAnswer::Kind::kClose:
      break;
    case LoginAnswer::Kind::kCloseAfterWelcome:
      // The welcome is false: accept_login() has not run, so frames held for the device stay for
      // its next login.
      reply(out, session, msg::RelayWelcome{0});
      break;
  }
  out.push_back(Outgoing{session, {}, {}, true});
  return out;
}

// Checks run from the cheapest on, and version and id come before the secret is stored, so a login
// refused for either leaves no secret behind. Every refusal answers first and then closes.
Outbox RelayCore::accept_login(SessionId session, const msg::RelayLogin& login) {
  Outbox out;
  auto refuse = [&](std::string text) {
    reply(out, session, refusal(std::move(text)));
    out.push_back(Outgoing{session, {}, {}, true});
    return out;
  };
  if (login.version != 1) return refuse("unsupported relay version");
  if (login.device_id.empty() || login.device_id.size() > kMaxDeviceIdBytes) return refuse("bad device id");
  // Trust on first use: the first login of an id fixes its secret.
  auto [secret, first] = secrets_.try_emplace(login.device_id, login.secret);
  if (!first && secret->second != login.secret) return refuse("bad secret");

  // One live session per device: the newer login wins.
  if (auto old = session_of(login.device_id); old && *old != session) {
    out.push_back(Outgoing{*old, {}, {}, true});
    // Run now instead of when the old connection really closes, so its rooms are gone before the
    // new session starts. A later ended() for the same id finds nothing and does nothing.
    ended(*old);
  }
  live_[login.device_id] = session;
  sessions_[session].logged_in = true;

  // Moved out and erased before sending, so the next login does not get the same frames again. The
  // byte count goes with the entry, which frees the whole queue limit.
  Held held;
  if (auto it = held_.find(login.device_id); it != held_.end()) {
    held = std::move(it->second);
    held_.erase(it);
  }
  // The count goes first so the client knows what follows: with three frames held it gets a
  // welcome of 3 and then the three, oldest first.
  reply(out, session, msg::RelayWelcome{static_cast<std::uint32_t>(held.frames.size())});
  for (auto& bytes : held.frames) {
    if (!silent(session)) out.push_back(Outgoing{session, std::move(bytes)});
  }
  return out;
}

void RelayCore::ended(SessionId session) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  // The comparison matters when a newer login has replaced this session: live_ then names the
  // newer one, and erasing it would make a connected device look offline.
  if (auto live = live_.find(it->second.device); live != live_.end() && live->second == session) live_.erase(live);
  // A device's rooms go with its session; the client reopens them after
  // every login.
  std::erase_if(rooms_, [&](const auto& room) { return room.second.session == session; });
  sessions_.erase(it);
}

// ---- Frames of a logged-in session ----

Outbox RelayCore::handle(SessionId session, const proto::Frame& frame) {
  const std::string device = device_of(session);
  return std::visit(
      [&](const auto& m) -> Outbox {
        using T = std::decay_t<decltype(m)>;
        Outbox out;
        if constexpr (std::is_same_v<T, msg::RelaySend>) {
          return relay_send(session, m, frame.payload);
        } else if constexpr (std::is_same_v<T, msg::RelayPairOpen>) {
          // Reopening a room the device already has is free of the limit and restarts its
          // lifetime. With a limit of 3 and three rooms open, a fourth is turned down but any of
          // the three can be opened again.
          const bool known = rooms_.contains(m.room) && rooms_.at(m.room).device == device;
          const auto owned = std::count_if(rooms_.begin(), rooms_.end(),
                                           [&](const auto& r) { return r.second.device == device; });
          if (!known && static_cast<std::size_t>(owned) >= options.rooms_per_device) {
            // The client gets no answer to this; the log line is the one trace.
            log::get("test_relay").warn("test relay: room limit reached for {}", device);
          } else {
            rooms_[m.room] = Room{device, session, options.clock()};
          }
        } else if constexpr (std::is_same_v<T, msg::RelayPairClose>) {
          // A close from a device that does not own the room is ignored.
          if (auto it = rooms_.find(m.room); it != rooms_.end() && it->second.device == device) rooms_.erase(it);
        } else if constexpr (std::is_same_v<T, msg::RelayPairJoin>) {
          return pair_join(session, m);
        } else if constexpr (std::is_same_v<T, msg::RelayTurn>) {
          const TurnAnswer& t = options.turn;
          if (t.answer) reply(out, session, msg::RelayTurnCreds{m.id, t.urls, t.username, t.credential, t.error});
        } else if constexpr (std::is_same_v<T, msg::RelayUpdateCheck>) {
          return update_check(session, m);
        } else if constexpr (std::is_same_v<T, msg::RelayUpdateGet>) {
          return update_get(session, m);
        } else if constexpr (std::is_same_v<T, msg::RelayNickSet> || std::is_same_v<T, msg::RelayNickGet> ||
                             std::is_same_v<T, msg::RelayNickVault> || std::is_same_v<T, msg::RelayNickDrop>) {
          return nick_request(session, frame.message);
        }
        // Acks (the client's keep-alive) are recorded, and answered when
        // the relay is told to; every other kind is not its business.
        if constexpr (std::is_same_v<T, msg::Ack>) {
          if (options.answer_acks) reply(out, session, msg::Ack{true, std::nullopt});
        }
        return out;
      },
      frame.message);
}

// ---- Relayed sends ----

std::optional<SendFault> RelayCore::take_send_fault(const std::string& from, const msg::RelaySend& send,
                                                    crypto::ByteView payload) {
  // Decoded at most once, and only when a rule that asks for an inner kind gets that far. A
  // payload that does not decode gives an empty kind, which matches no such rule.
  std::optional<std::string> inner;
  auto inner_kind = [&]() -> const std::string& {
    if (!inner) {
      auto decoded = proto::decode_frame(payload);
      inner = decoded ? std::string(msg::message_tag(decoded->message)) : std::string();
    }
    return *inner;
  };
  // The first rule that fits wins, so their order counts. An empty field in a rule fits anything.
  for (auto it = send_faults_.begin(); it != send_faults_.end(); ++it) {
    if (!it->from.empty() && it->from != from) continue;
    if (!it->to.empty() && it->to != send.to) continue;
    if (!it->inner_kind.empty() && it->inner_kind != inner_kind()) continue;
    SendFault fault = *it;
    // The fault was copied above because erasing destroys the rule. With times at 2, the first
    // match leaves 1 and the second removes the rule; a rule that starts at 0 is not counted and
    // stays.
    if (it->times > 0 && --it->times == 0) send_faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

// A send to a live device brings the sender no status; RelayStatus reports what became of a send
// to an offline one. The faults that change the frame are applied before the target is looked up,
// so they also affect frames that get held.
Outbox RelayCore::relay_send(SessionId session, const msg::RelaySend& send, crypto::ByteView payload) {
  Outbox out;
  // `from` is who logged in on this session, never anything the frame says.
  const std::string from = device_of(session);
  const auto fault = take_send_fault(from, send, payload);
  using Kind = SendFault::Kind;
  // The fault is already used up and the sender hears nothing, just as after a live delivery.
  if (fault && fault->kind == Kind::kDrop) return out;
  if (fault && fault->kind == Kind::kQueuedAnswer) {
    // Claims the frame was queued although nothing is held, so it will not arrive.
    reply(out, session, msg::RelayStatus{send.id, true, std::nullopt});
    return out;
  }
  msg::RelayDeliver deliver{from, send.id, send.reply_to};
  crypto::Bytes body(payload.begin(), payload.end());
  if (fault && fault->kind == Kind::kUnknownReplyTo) deliver.reply_to = crypto::new_uuid_v4();
  if (fault && fault->kind == Kind::kCorrupt) {
    // An empty payload gets one byte so that there is something to corrupt; it becomes 0xff.
    if (body.empty()) body.push_back(0);
    body[0] ^= 0xff;
  }

  if (auto target = session_of(send.to)) {
    // A silent device still has a session, so the frame is lost rather than held for later.
    if (!silent(*target)) {
      Outgoing o{*target, frame_bytes(std::move(deliver), std::move(body))};
      // Applies to live delivery only; a held frame goes out at the next login without the delay.
      if (fault && fault->kind == Kind::kDelay) o.delay = fault->delay;
      out.push_back(std::move(o));
    }
    return out;
  }
  if (!send.queue) {
    reply(out, session, msg::RelayStatus{send.id, false, options.offline_error});
    return out;
  }
  Held& held = held_[send.to];
  crypto::Bytes bytes = frame_bytes(std::move(deliver), std::move(body));
  // Both limits apply, and the bytes are those of the whole encoded frame, not the payload alone.
  // With queue_bytes at 1000 and 900 held, a frame of 100 bytes fits and one of 101 is refused.
  if (held.frames.size() >= options.queue_frames || held.bytes + bytes.size() > options.queue_bytes) {
    reply(out, session, msg::RelayStatus{send.id, false, "queue full"});
    return out;
  }
  held.bytes += bytes.size();
  held.frames.push_back(std::move(bytes));
  reply(out, session, msg::RelayStatus{send.id, true, std::nullopt});
  return out;
}

std::size_t RelayCore::queued_for(const std::string& device) const {
  auto it = held_.find(device);
  return it == held_.end() ? 0 : it->second.frames.size();
}

// ---- Pairing rooms ----

Outbox RelayCore::pair_join(SessionId session, const msg::RelayPairJoin& join) {
  Outbox out;
  const UnixMillis now = options.clock();
  // A six-digit code falls to guessing unless joins are slowed down.
  auto& recent = joins_[device_of(session)];
  while (!recent.empty() && recent.front() + kJoinWindow <= now) recent.pop_front();
  // Counted per device, so logging in again does not reset it. A refused join is not recorded and
  // so does not lengthen the wait: a join at 5000 stops counting at 65000, whatever was tried in
  // between.
  if (recent.size() >= options.joins_per_minute) {
    reply(out, session, msg::RelayPairPeer{join.id, std::nullopt, "too many attempts"});
    return out;
  }
  // Recorded before the scripted answers, so those joins count towards the limit too.
  recent.push_back(now);

  switch (pair_answer.kind) {
    case PairAnswer::Kind::kNoAnswer:
      return out;
    case PairAnswer::Kind::kStatus:
      reply(out, session, msg::RelayStatus{join.id, false, pair_answer.error});
      return out;
    case PairAnswer::Kind::kFixed:
      reply(out, session, msg::RelayPairPeer{join.id, pair_answer.device_id, pair_answer.error});
      return out;
    case PairAnswer::Kind::kNormal:
      break;
  }
  std::optional<std::string> owner;
  if (auto it = rooms_.find(join.room); it != rooms_.end()) {
    // Expired from the exact moment: opened at 1000 with a lifetime of 5000, the room is gone at
    // 6000. The joiner gets the same answer as for a room that was never opened, with neither
    // owner nor error.
    if (it->second.opened + options.room_ttl <= now) {
      rooms_.erase(it);
    } else {
      owner = it->second.device;
    }
  }
  reply(out, session, msg::RelayPairPeer{join.id, owner, std::nullopt});
  return out;
}

// Uses the same expiry rule as pair_join but leaves an expired room in place.
std::optional<std::string> RelayCore::room_owner(const std::string& room) const {
  auto it = rooms_.find(room);
  if (it == rooms_.end() || it->second.opened + options.room_ttl <= options.clock()) return std::nullopt;
  return it->second.device;
}

// ---- Nick directory ----

Outbox RelayCore::nick_request(SessionId session, const msg::Message& request) {
  Outbox out;
  if (!nick_switches.answer) return out;
  msg::RelayNickInfo info;
  // A forced error is answered before the directory is touched, so the request changes nothing.
  if (nick_switches.forced_error) {
    info.id = message_id(request).value_or("");
    info.error = nick_switches.forced_error;
  } else if (const auto* set = std::get_if<msg::RelayNickSet>(&request)) {
    info = nick_set(*set);
  } else if (const auto* get = std::get_if<msg::RelayNickGet>(&request)) {
    info = nick_get(*get);
  } else if (const auto* vault = std::get_if<msg::RelayNickVault>(&request)) {
    info = nick_vault(*vault);
  } else if (const auto* drop = std::get_if<msg::RelayNickDrop>(&request)) {
    info = nick_drop(*drop);
  }
  reply(out, session, std::move(info));
  return out;
}

namespace {

msg::RelayNickInfo describe(std::string id, std::string nick, const NickRecord& r, bool with_vault) {
  msg::RelayNickInfo info;
  info.id = std::move(id);
  info.nick = std::move(nick);
  info.found = true;
  info.sign_pub = r.sign_pub;
  info.dh = r.dh;
  info.devices = r.devices;
  info.inactive = r.inactive;
  // Left unset unless asked for, so each caller decides whether the sealed vault may go out.
  if (with_vault) info.vault = r.vault;
  return info;
}

msg::RelayNickInfo nick_error(std::string id, std::string nick, std::string code) {
  msg::RelayNickInfo info;
  info.id = std::move(id);
  info.nick = std::move(nick);
  info.error = std::move(code);
  return info;
}

// Requests with another spelling are refused instead of corrected, so two spellings cannot become
// two entries.
bool normal_form(const std::string& nick) { return account::normalize_nick(nick) == nick; }

}  // namespace

// Claims a free nick or updates one already held. A claim needs an unreserved nick, a solved
// puzzle and room in the directory; an update needs the key that claimed it. All checks come
// before the first write, so a refused request leaves the record as it was.
msg::RelayNickInfo RelayCore::nick_set(const msg::RelayNickSet& set) {
  auto fail = [&](std::string code) { return nick_error(set.id, set.nick, std::move(code)); };
  if (!normal_form(set.nick)) return fail("bad nick");
  // Rebuilt from the request's own fields, so a change to the nick, dh, devices, vault or time
  // after signing makes the signature fail. The vault enters as its digest.
  const std::string text = account::nick_set_payload(set.nick, set.dh, set.devices,
                                                     crypto::sha256_hex(set.vault), set.at);
  auto it = nicks_.find(set.nick);
  if (it == nicks_.end()) {
    if (options.reserved_nick && options.reserved_nick(set.nick)) return fail("nick reserved");
    // The hour is taken when solving starts and solving may cross into the
    // next hour: the current and the previous hour are accepted.
    const std::uint64_t hour = account::pow_hour(options.clock());
    // The length is counted in bytes, not characters, so a nick in a non-Latin script reaches the
    // limit with fewer letters.
    const unsigned needed = set.nick.size() < account::kShortNickBytes ? options.difficulty.short_nick
                                                                         : options.difficulty.other;
    // With the hour at 100, stamps 100 and 99 pass, while 98 and 101 are refused before the puzzle
    // is even looked at.
    if (set.pow_stamp > hour || hour - set.pow_stamp > 1 ||
        !account::nick_pow_solves(set.nick, set.sign_pub, set.pow_stamp, set.pow, needed)) {
      return fail("bad puzzle");
    }
    if (!is_lower_hex64(set.sign_pub) || !verifies(set.sign_pub, text, set.sig)) return fail("bad signature");
    if (!is_lower_hex64(set.dh)) return fail("bad key");
    if (set.vault.size() > options.vault_limit) return fail("vault too large");
    // Checked for new nicks only; with a full directory the existing ones can still be updated.
    if (nicks_.size() >= options.max_nicks) return fail("too many nicks");
    it = nicks_.emplace(set.nick, NickRecord{set.sign_pub, set.dh, set.devices, set.vault, set.at, false}).first;
  } else {
    NickRecord& r = it->second;
    if (set.sign_pub != r.sign_pub) return fail("nick taken");
    if (!verifies(r.sign_pub, text, set.sig)) return fail("bad signature");
    // The dh key is fixed by the first registration, like the signing key; an update may change
    // the devices, the vault and the time.
    if (set.dh != r.dh) return fail("bad key");
    // Strictly rising times: a replayed or older registration never wins.
    if (set.at <= r.at) return fail("stale");
    if (set.vault.size() > options.vault_limit) return fail("vault too large");
    r.devices = set.devices;
    r.vault = set.vault;
    r.at = set.at;
  }
  // The vault may go back here because the request was signed with the nick's key.
  return describe(set.id, set.nick, it->second, true);
}

msg::RelayNickInfo RelayCore::nick_get(const msg::RelayNickGet& get) const {
  if (!normal_form(get.nick)) return nick_error(get.id, get.nick, "bad nick");
  auto it = nicks_.find(get.nick);
  if (it == nicks_.end()) {
    msg::RelayNickInfo info;
    info.id = get.id;
    info.nick = get.nick;
    // An unknown nick is normally answered without an error and without being marked as found; the
    // switch picks the error form, so a client can be tested against both.
    if (nick_switches.unknown_get_as_error) info.error = "not found";
    return info;
  }
  // The sealed vault goes only to a signed vault request.
  return describe(get.id, get.nick, it->second, false);
}

msg::RelayNickInfo RelayCore::nick_vault(const msg::RelayNickVault& vault) const {
  if (!normal_form(vault.nick)) return nick_error(vault.id, vault.nick, "bad nick");
  auto it = nicks_.find(vault.nick);
  if (it == nicks_.end()) {
    if (!nick_switches.unknown_vault_as_absent) return nick_error(vault.id, vault.nick, "not found");
    msg::RelayNickInfo info;
    info.id = vault.id;
    info.nick = vault.nick;
    return info;
  }
  // Checked against the stored key, since the request has to come from the holder of the nick.
  if (!verifies(it->second.sign_pub, account::vault_request_payload(vault.nick, vault.at), vault.sig)) {
    return nick_error(vault.id, vault.nick, "bad signature");
  }
  return describe(vault.id, vault.nick, it->second, true);
}

msg::RelayNickInfo RelayCore::nick_drop(const msg::RelayNickDrop& drop) {
  if (!normal_form(drop.nick)) return nick_error(drop.id, drop.nick, "bad nick");
  auto it = nicks_.find(drop.nick);
  if (it == nicks_.end()) return nick_error(drop.id, drop.nick, "not found");
  if (!verifies(it->second.sign_pub, account::nick_drop_payload(drop.nick, drop.at), drop.sig)) {
    return nick_error(drop.id, drop.nick, "bad signature");
  }
  // The drop must be later than the last accepted registration: if that was at 500, a drop at 500
  // is stale and one at 501 goes through.
  if (drop.at <= it->second.at) return nick_error(drop.id, drop.nick, "stale");
  nicks_.erase(it);
  msg::RelayNickInfo info;
  info.id = drop.id;
  info.nick = drop.nick;
  return info;
}

// Enters a nick directly, without puzzle, signature, reservation or spelling checks. The keys come
// from the seed, so a client with the same seed can sign for the nick, but its next registration
// must carry a time above `at`. A nick that is already there is left unchanged.
bool RelayCore::register_nick(const std::string& nick, const account::Seed& seed, std::vector<std::string> devices,
                              std::string vault, std::uint64_t at) {
  if (nicks_.contains(nick)) return false;
  const auto keys = account::derive_account_keys(seed);
  nicks_.emplace(nick, NickRecord{keys.sign_pub, keys.dh_pub, std::move(devices), std::move(vault), at, false});
  return true;
}

bool RelayCore::drop_nick(const std::string& nick) { return nicks_.erase(nick) > 0; }

// Gives a copy, so a test can keep it while the directory changes.
std::optional<NickRecord> RelayCore::nick(const std::string& nick) const {
  auto it = nicks_.find(nick);
  if (it == nicks_.end()) return std::nullopt;
  return it->second;
}

void RelayCore::set_nick_inactive(const std::string& nick, bool inactive) {
  if (auto it = nicks_.find(nick); it != nicks_.end()) it->second.inactive = inactive;
}

// ---- Updates ----

void RelayCore::set_update_offer(const std::string& platform, UpdateOffer offer) {
  Offer o;
  // The digest comes first because the signature covers it, along with platform and version, and
  // the offer is moved last because both steps read it. Notes and file name are not signed.
  o.sha256 = crypto::sha256_hex(offer.file);
  o.signature = account::sign_hex(update_keys_, crypto::update_offer_text(platform, offer.version, o.sha256));
  o.offer = std::move(offer);
  offers_[platform] = std::move(o);
}

void RelayCore::clear_update_offer(const std::string& platform) { offers_.erase(platform); }

Outbox RelayCore::update_check(SessionId session, const msg::RelayUpdateCheck& check) const {
  Outbox out;
  if (update_fault == UpdateFault::kNoAnswer) return out;
  if (update_fault == UpdateFault::kOtherKind) {
    reply(out, session, msg::RelayStatus{check.id, false, "unexpected"});
    return out;
  }
  if (update_fault == UpdateFault::kCrossedKind) {
    // Answers with the kind that belongs to a download request, under the right id.
    reply(out, session, msg::RelayUpdateData{check.id, std::nullopt});
    return out;
  }
  msg::RelayUpdateInfo info;
  info.id = check.id;
  // Without an offer the answer carries just the id, and the faults below have nothing to change.
  if (auto it = offers_.find(check.platform); it != offers_.end()) {
    const Offer& o = it->second;
    info.version = o.offer.version;
    info.notes = o.offer.notes;
    info.size = o.offer.file.size();
    info.sha256 = o.sha256;
    info.signature = o.signature;
    info.file_name = o.offer.file_name;
    switch (update_fault) {
      case UpdateFault::kVersionChanged:
        // The signature still covers the old version, so "1.2" sent as "1.2.1" no longer verifies.
        info.version += ".1";
        break;
      case UpdateFault::kSha256Changed:
        // Swaps the last digit for another valid one, so the digest keeps its form but is wrong,
        // for the signature as well as the file.
        info.sha256.back() = info.sha256.back() == '0' ? '1' : '0';
        break;
      case UpdateFault::kSha256CaseChanged:
        std::transform(info.sha256.begin(), info.sha256.end(), info.sha256.begin(),
                       [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
        break;
      case UpdateFault::kUppercaseSha256:
        // Signed as sent, so only the digest comparison can catch it.
        std::transform(info.sha256.begin(), info.sha256.end(), info.sha256.begin(),
                       [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
        info.signature = account::sign_hex(update_keys_,
                                           crypto::update_offer_text(check.platform, info.version, info.sha256));
        break;
      case UpdateFault::kOddSignature:
        // One hex digit less leaves an odd length, which cannot be whole bytes.
        info.signature.pop_back();
        break;
      default:
        break;
    }
  }
  reply(out, session, std::move(info));
  return out;
}

Outbox RelayCore::update_get(SessionId session, const msg::RelayUpdateGet& get) const {
  Outbox out;
  if (update_fault == UpdateFault::kNoAnswer) return out;
  if (update_fault == UpdateFault::kOtherKind) {
    reply(out, session, msg::RelayStatus{get.id, false, "unexpected"});
    return out;
  }
  if (update_fault == UpdateFault::kCrossedKind) {
    reply(out, session, msg::RelayUpdateInfo{get.id, "99.0", "", 0, "", "", ""});
    return out;
  }
  // Comes before the offer is looked up, so a test can force an error with no offer set.
  if (update_error) {
    reply(out, session, msg::RelayUpdateData{get.id, update_error});
    return out;
  }
  auto it = offers_.find(get.platform);
  if (it == offers_.end()) {
    reply(out, session, msg::RelayUpdateData{get.id, "no update"});
    return out;
  }
  // A copy, so the damage below does not reach the stored offer and later downloads are whole
  // again once the fault is cleared.
  crypto::Bytes file = it->second.offer.file;
  // update_check still announces the full size: an installer of 1000 bytes arrives as 999.
  if (update_fault == UpdateFault::kShortPayload && !file.empty()) file.pop_back();
  // The length stays right, so a size check passes and the digest has to reveal the change.
  if (update_fault == UpdateFault::kDifferentBytes && !file.empty()) file.back() ^= 0x01;
  reply(out, session, msg::RelayUpdateData{get.id, std::nullopt}, std::move(file));
  return out;
}

}  // namespace qf::test::relay
