// Linking another device to the nick by a six-digit code: the offering
// device's open offer and attempts, its answers to the joining device, the
// joining device's command, and the offer's open and close commands.
//
// The two devices meet in a pairing room on the relay. A SPAKE2 exchange on
// the code gives both the same keys only for the same code; the offering
// device seals the Share under one key, the joiner proves with the other
// that it opened it. A wrong guess shows only on the joiner's side, so every
// link_start is counted against the offer: it allows kMaxWrongLinkCodes
// guesses in all, not that many failed confirmations.
#include <map>
#include <utility>

#include <fmt/format.h>

#include "app/accounts/account_commands.h"
#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "core/crypto/aead.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/pairing.h"
#include "core/labels/labels.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::accounts {
namespace {

constexpr std::string_view kLinkPrefix = "quillfern:link/";
// The longest device id taken from a pasted link: 64 bytes pass, 65 make parse_link_text return
// none.
constexpr std::size_t kMaxLinkDeviceIdBytes = 64;

// One joiner's started exchange, kept from handle_link_start until handle_link_done takes it out
// or close_link_offer clears the table.
struct LinkAttempt {
  crypto::PairingKeys keys;  // only `confirm` is kept: what the joiner must send back
  // Read from mono_now and not from the wall clock, so that setting the system time neither ages
  // an attempt nor makes it young again.
  std::chrono::steady_clock::time_point started;
};

// The per-device offer and attempts; no operation holds both locks.
struct LinkState {
  Guarded<std::optional<PendingLink>> offer;
  // Keyed by the id in the joiner's own device info, while handle_link_done searches by the
  // relay's sender; the two must be equal for a confirmation to find its attempt.
  Guarded<std::map<std::string, LinkAttempt>> attempts;
  Guarded<LinkClock> clock;

  // Works on a snapshot, so a clock given through set_link_clock is not called under the lock;
  // with none set, the steady clock is read.
  std::chrono::steady_clock::time_point mono_now() {
    LinkClock c = clock.snapshot();
    return c ? c() : std::chrono::steady_clock::now();
  }
};

LinkState& link_tables(AppState& state) { return state.module_state<LinkState>(); }

proto::Frame link_ack(bool ok, std::optional<std::string> error = std::nullopt) {
  return proto::Frame{msg::Ack{ok, std::move(error)}, {}};
}

Unexpected<std::string> join_failure(std::string_view text) { return Unexpected<std::string>{std::string(text)}; }

}  // namespace

void make_link_state(AppState& state) { link_tables(state); }

void set_link_clock(AppState& state, LinkClock clock) { *link_tables(state).clock.lock() = std::move(clock); }

std::optional<PendingLink> pending_link(AppState& state) { return link_tables(state).offer.snapshot(); }

// Names the room to open again after a relay login. An offer is over from the very millisecond of
// expires_at, the same test as in handle_link_start; an expired one is reported as none but not
// cleared here.
std::optional<std::string> pending_link_room(AppState& state) {
  const std::uint64_t now = state.clock();
  auto offer = link_tables(state).offer.lock();
  if (!*offer || now >= (*offer)->expires_at) return std::nullopt;
  return crypto::nick_link_room((*offer)->code);
}

// Runs for a link_start that meets an open offer and again for a failed link_done, so one joiner
// can use up two counts. With a limit of five, counts 1 to 4 return early and the fifth closes the
// room and drops the offer. Attempts already started stay in their table, so the fifth start can
// still be confirmed.
void count_wrong_link_code(AppState& state) {
  auto offer = link_tables(state).offer.lock();
  if (!*offer) return;
  if (++(*offer)->wrong_codes < kMaxWrongLinkCodes) return;
  log::get(kLogModule).warn("too many wrong link codes — closed");
  // Must come before the reset, which destroys the code that the room is derived from.
  relay::post_room_message(state, msg::RelayPairClose{crypto::nick_link_room((*offer)->code)});
  offer->reset();
}

// May be called with nothing open: no message is posted then, and leftover attempts are still
// cleared. The inner block releases the offer lock before the attempts are locked, which keeps the
// rule stated at LinkState.
void close_link_offer(AppState& state) {
  {
    auto offer = link_tables(state).offer.lock();
    if (*offer) relay::post_room_message(state, msg::RelayPairClose{crypto::nick_link_room((*offer)->code)});
    offer->reset();
  }
  link_tables(state).attempts.lock()->clear();
}

std::size_t link_attempt_count(AppState& state) { return link_tables(state).attempts.lock()->size(); }

// Answers a joiner's first message with this side's SPAKE2 message and the sealed Share. Whether
// the joiner's code was right is not known here: a wrong one merely leads to different keys on the
// two sides, so the proof waits for handle_link_done.
proto::Frame handle_link_start(AppHandle app, const msg::DeviceInfo& device, std::string_view spake) {
  AppState& state = app.state;
  std::string code;
  {
    const std::uint64_t now = state.clock();
    auto offer = link_tables(state).offer.lock();
    if (!*offer || now >= (*offer)->expires_at) return link_ack(false, std::string(kLinkExpiredText));
    // Copied out because count_wrong_link_code takes the offer lock itself, and because the fifth
    // guess resets the offer while its answer still needs the code.
    code = (*offer)->code;
  }
  // Every guess uses up one of the offer's attempts, whatever becomes of it;
  // the fifth closes the offer but is still answered.
  count_wrong_link_code(state);
  auto account = current_account(state);
  if (!account) return link_ack(false, std::string(kNoAccountText));
  // The flag picks the side of the exchange: true here, false in join_link. The two ends must
  // differ.
  crypto::PairingState side = crypto::pairing_start(code, true);
  const std::string own_message = side.message_hex();
  auto peer = crypto::hex_decode(spake);
  if (!peer) return link_ack(false, std::string(kLinkHandshakeText));
  auto keys = crypto::pairing_finish(std::move(side), *peer);
  if (!keys) return link_ack(false, std::string(kLinkHandshakeText));
  std::string body = serialize_share(Share{account->nick, account->seed});
  crypto::Bytes sealed = crypto::aead_seal(keys->enc, labels::kNickShareAad, crypto::as_bytes(body));
  // The body holds the seed in plain text, so it is overwritten as soon as the sealed copy exists.
  crypto::wipe(body.data(), body.size());
  const auto started = link_tables(state).mono_now();
  {
    auto attempts = link_tables(state).attempts.lock();
    // A second start under the same device id overwrites the first, so only the latest exchange
    // can be confirmed.
    LinkAttempt& entry = (*attempts)[device.id];
    entry.keys.confirm = keys->confirm;
    entry.started = started;
  }
  log::get(kLogModule).info("{} is joining my nick", log::escape_for_log(device.name));
  return proto::Frame{msg::LinkReply{own_message}, std::move(sealed)};
}

proto::Frame handle_link_done(AppHandle app, std::string_view from, std::string_view confirm) {
  AppState& state = app.state;
  std::optional<LinkAttempt> attempt;
  {
    auto attempts = link_tables(state).attempts.lock();
    if (auto it = attempts->find(std::string(from)); it != attempts->end()) {
      // Taken out before it is checked, so an attempt gets one confirmation, right or wrong. A
      // repeated link_done finds nothing and counts as a wrong code.
      attempt = std::move(it->second);
      attempts->erase(it);
    }
  }
  // A start stamped after now (a clock stepped back) counts as young.
  const bool good = attempt && crypto::confirm_matches(attempt->keys, confirm) &&
                    link_tables(state).mono_now() - attempt->started < kLinkAttemptLimit;
  if (!good) {
    count_wrong_link_code(state);
    return link_ack(false, std::string(kLinkWrongCodeText));
  }
  // Success ends the offer at once: its room is closed and the attempts of other joiners are
  // dropped with it.
  close_link_offer(state);
  app.shell.emit("nick-linked", "null");
  app.runtime.spawn("link-sync", link_sync_task(app));
  emit_state_changed(app.shell);
  return link_ack(true);
}

std::optional<LinkTarget> parse_link_text(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.starts_with(kLinkPrefix)) {
    const std::string_view rest = trimmed.substr(kLinkPrefix.size());
    // The first slash ends the id. In "quillfern:link/ab12/" plus a code, the rest starts with
    // "ab12/", the slash is at 4, the id is "ab12", and everything from position 5 on must pass
    // code_digits.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view id = rest.substr(0, slash);
    if (id.empty() || id.size() > kMaxLinkDeviceIdBytes) return std::nullopt;
    auto code = crypto::code_digits(rest.substr(slash + 1));
    if (!code) return std::nullopt;
    return LinkTarget{std::move(*code), std::string(id)};
  }
  auto code = crypto::code_digits(trimmed);
  if (!code) return std::nullopt;
  // Without the prefix the whole text has to be the code. The absent device id tells join_link to
  // ask the relay who is behind the room.
  return LinkTarget{std::move(*code), std::nullopt};
}

// The nick is adopted only after the offering device has accepted the confirmation; a failure at
// an earlier step returns its text with no account stored here.
asio::awaitable<Result<void, std::string>> join_link(AppHandle app, std::string text) {
  using Out = Result<void, std::string>;
  AppState& state = app.state;
  {
    // The block ends the config lock before the first co_await, so it is not held while the relay
    // is asked.
    auto config = state.config.lock();
    if (config->account) co_return Out(join_failure(fmt::format("{} @{}", kHasAccountText, config->account->nick)));
  }
  auto target = parse_link_text(text);
  if (!target) co_return Out(join_failure(kNotACodeText));
  if (!relay::relay_connected(state)) co_return Out(join_failure(kNoRelayText));
  std::string device_id;
  if (target->device_id) {
    device_id = std::move(*target->device_id);
  } else {
    auto owner = co_await relay::relay_pair_join(state, crypto::nick_link_room(target->code),
                                                 app.options.timings.relay_pair_join_limit);
    if (!owner) co_return Out(join_failure(kCodeNotFoundText));
    device_id = std::move(*owner);
  }

  crypto::PairingState side = crypto::pairing_start(target->code, false);
  proto::Frame start{msg::LinkStart{state.me, side.message_hex()}, {}};
  auto answer = co_await relay::relay_request(state, device_id, std::move(start), false,
                                              app.options.timings.relay_request_limit);
  if (auto* error = std::get_if<std::string>(&answer)) co_return Out(join_failure(*error));
  auto* frame = std::get_if<proto::Frame>(&answer);
  // An answer that is neither an error text nor a frame is told to the user as the other device
  // being offline.
  if (frame == nullptr) co_return Out(join_failure("то устройство не в сети"));
  // handle_link_start sends an Ack only to refuse, so an Ack ends the join here whatever its ok
  // flag says. Its own text is shown if it has one.
  if (auto* refused = std::get_if<msg::Ack>(&frame->message)) {
    co_return Out(join_failure(refused->error.value_or(std::string(kJoinWrongCodeText))));
  }
  auto* reply = std::get_if<msg::LinkReply>(&frame->message);
  if (reply == nullptr) co_return Out(join_failure(kJoinWrongCodeText));
  auto peer = crypto::hex_decode(reply->spake);
  if (!peer) co_return Out(join_failure(kJoinWrongCodeText));
  auto keys = crypto::pairing_finish(std::move(side), *peer);
  if (!keys) co_return Out(join_failure(kJoinWrongCodeText));
  // A wrong code gives unrelated keys: the seal does not open, and nothing
  // more is sent.
  auto plain = crypto::aead_open(keys->enc, labels::kNickShareAad, frame->payload);
  if (!plain) co_return Out(join_failure(kJoinWrongCodeText));
  auto share = deserialize_share(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // Wiped before the parse result is looked at, so that a Share that does not parse leaves no
  // plain text in this buffer either.
  crypto::wipe(plain->data(), plain->size());
  if (!share) co_return Out(join_failure(kJoinWrongCodeText));

  // The other device compares this with the confirm key it kept in its attempt; a match shows that
  // both sides used the same code.
  proto::Frame done{msg::LinkDone{crypto::hex_encode(keys->confirm)}, {}};
  auto finished = co_await relay::relay_request(state, device_id, std::move(done), false,
                                                app.options.timings.relay_request_limit);
  if (auto* error = std::get_if<std::string>(&finished)) co_return Out(join_failure(*error));
  auto* done_frame = std::get_if<proto::Frame>(&finished);
  auto* done_ack = done_frame ? std::get_if<msg::Ack>(&done_frame->message) : nullptr;
  if (done_ack == nullptr || !done_ack->ok) co_return Out(join_failure(kJoinWrongCodeText));

  account::Seed seed;
  if (!crypto::hex_decode_into(share->seed, seed)) co_return Out(join_failure(kBadSeedText));
  auto adopted = co_await adopt_nick(app, std::move(share->nick), seed);
  // Reached whether the adoption worked or not; an early return placed between the decoding and
  // this line would leave the seed in memory.
  crypto::wipe(seed);
  co_return adopted;
}

asio::awaitable<commands::CommandOutcome> nick_link_join_command(commands::CommandEnv& env, commands::Args args) {
  auto joined = co_await join_link(*env.app, args.text("text"));
  if (!joined) co_return commands::command_error(std::move(joined.error()));
  co_return commands::reply_null();
}

commands::CommandOutcome nick_link_open_command(commands::CommandEnv& env, const commands::Args&) {
  AppState& state = env.app->state;
  auto account = current_account(state);
  if (!account) return commands::command_error(std::move(account.error()));
  if (!relay::relay_connected(state)) return commands::command_error(std::string(kNoRelayText));
  // Closes the previous offer first, so a code shown earlier stops working and its waiting
  // attempts cannot be confirmed against the new offer.
  close_link_offer(state);
  // The expiry is wall-clock time because it is also handed to the caller as "expires_at"; the
  // count of wrong codes starts at 0 for each new code.
  PendingLink offer{crypto::generate_pair_code(), state.clock() + kLinkOfferMillis, 0};
  {
    auto slot = link_tables(state).offer.lock();
    *slot = offer;
    // Posted under the offer lock, so that a close running at the same moment cannot post its
    // message ahead of this one and leave a room open with no offer behind it.
    relay::post_room_message(state, msg::RelayPairOpen{crypto::nick_link_room(offer.code)});
  }
  std::string out;
  json::Writer w(out, json::Writer::Style::kCompact);
  w.begin_object();
  w.key("code");
  w.string(offer.code);
  w.key("qr");
  // Carries this device's id beside the code; a joiner that has the id skips the room lookup in
  // join_link.
  w.string(crypto::link_uri(state.me.id, offer.code));
  w.key("expires_at");
  w.u64(offer.expires_at);
  w.end_object();
  return commands::reply_json(std::move(out));
}

commands::CommandOutcome nick_link_close_command(commands::CommandEnv& env, const commands::Args&) {
  close_link_offer(env.app->state);
  return commands::reply_null();
}

}  // namespace qf::app::accounts
