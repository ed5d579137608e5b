// The update check: versions, the pending-update slot, the view the
// interface sees, the check itself and its background loop.
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/manifest/manifest.h"
#include "app/relay/relay.h"
#include "app/updater/update_commands.h"
#include "app/updater/updater.h"
#include "core/crypto/encoding.h"
#include "core/crypto/signature.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::updater {
namespace {

// Decides whether an offer from the relay becomes the device's pending update. The background loop
// and the interface command both run check_for_update, which compares versions first, then
// verifies the signature, and only then fills the slot in UpdaterState and emits the view. The
// installation works from its own copy of that slot, obtained through pending_update, so a check
// that finishes meanwhile does not change the offer being installed.
spdlog::logger& lg() { return log::get("updater"); }

// Drops at most one plus sign, so "+7" gives 7 while "++7" and a lone "+" give nullopt.
std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX; a digit 6 lowers the bound by
    // one and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

// The decoded key is dereferenced without a check, so the constant must remain a valid hex key.
UpdaterState::UpdaterState() : trusted_key(*crypto::hex_decode_key(kProductUpdateKeyHex)) {}

// A check that has already taken its snapshot of the key finishes with the old one.
void set_trusted_key(AppState& state, const crypto::Key32& key) {
  *state.module_state<UpdaterState>().trusted_key.lock() = key;
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
  text = text::trim_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = text.find('.');
    // At the last piece dot is npos and substr takes the rest, so the list is never empty: ""
    // gives {0}, "1." gives {1, 0} and "v1.x.3" gives {1, 0, 3}.
    out.push_back(parse_piece(text.substr(0, dot)).value_or(0));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Pieces compare as numbers, so 1.10 is newer than 1.9. A suffix turns its piece into 0:
// "1.2.0-beta" equals "1.2.0", and "1.2.5-beta" is older than "1.2.1".
bool is_newer(std::string_view offered, std::string_view current) {
  // Lexicographic order is exactly the rule: the first unequal piece
  // decides, and a list that is a prefix of the other is the smaller.
  return parse_version(offered) > parse_version(current);
}

std::optional<UpdateInfo> pending_update(AppState& state) {
  return state.module_state<UpdaterState>().pending.snapshot();
}

json::Value parse_notes(std::string_view text) {
  // The cap comes before the parse, so an oversized text costs no parsing.
  if (text.size() > kMaxNotesBytes) return json::Value();
  auto parsed = json::parse(text);
  if (!parsed) return json::Value();
  return std::move(*parsed);
}

std::string serialize_update_info_view(const UpdateInfo& info) {
  // The notes are shown with their object keys sorted; the offer's digest
  // and signature never leave the native side.
  static const json::Codec<json::Value> sorted_notes = json::custom<json::Value>(
      "any value",
      [](const json::Value& v, json::Value& out, std::string&) {
        out = v;
        return true;
      },
      [](json::Writer& w, const json::Value& v) { w.value(v, true); });
  // Static like the codec above: built on the first call and shared by later ones.
  static const json::Record<UpdateInfo> view("UpdateInfo", {
      json::field<&UpdateInfo::version>("version"),
      json::field<&UpdateInfo::current>("current"),
      json::field<&UpdateInfo::notes>("notes", sorted_notes),
      json::field<&UpdateInfo::size>("size"),
      json::field<&UpdateInfo::file_name>("file_name"),
  });
  return view.to_compact(info);
}

asio::awaitable<CheckOutcome> check_for_update(AppHandle app) {
  const std::string platform = app.state.me.platform;
  auto answer = co_await relay::ask_relay(
      app.state, [&](const std::string& id) { return msg::Message{msg::RelayUpdateCheck{id, platform}}; },
      app.options.timings.update_check_limit);
  if (!answer) co_return Unexpected{answer.error()};
  // Points into answer, which must therefore outlive each use of offer below.
  const auto* offer = std::get_if<msg::RelayUpdateInfo>(&answer->message);
  if (offer == nullptr) co_return Unexpected{std::string(kUnexpectedAnswer)};

  UpdaterState& data = app.state.module_state<UpdaterState>();
  const std::string current(manifest::kVersionText);
  if (offer->version.empty() || !is_newer(offer->version, current)) {
    data.pending.lock()->reset();
    co_return std::optional<UpdateInfo>();
  }
  const crypto::Key32 key = data.trusted_key.snapshot();
  if (!crypto::verify_update_offer(key, platform, offer->version, offer->sha256, offer->signature)) {
    lg().warn("update {}: bad signature — ignored", log::escape_for_log(offer->version));
    co_return Unexpected{std::string(kBadSignature)};
  }

  // The offer's fields are copied, so the slot does not depend on the relay's answer. The notes
  // are parsed here once, and both the slot and the view use the result.
  UpdateInfo info{offer->version,  current,        parse_notes(offer->notes), offer->size,
                  offer->file_name, offer->sha256, offer->signature};
  *data.pending.lock() = info;
  app.shell.emit_to("main", "update-available", serialize_update_info_view(info));
  // Moving is fine only now, after the slot has its copy and the view is serialized.
  co_return std::optional<UpdateInfo>(std::move(info));
}

asio::awaitable<void> update_check_loop(AppHandle app) {
  // Makes the wait return its error code as a value, so cancellation ends the loop through the
  // test below instead of an exception.
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, app.options.timings.update_first_delay);
  for (;;) {
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;  // cancelled: the device is shutting down
    auto outcome = co_await check_for_update(app);
    if (!outcome) lg().info("update check: {}", log::escape_for_log(outcome.error()));
    // Counted from the end of the check; a failed one is not repeated sooner.
    timer.expires_after(app.options.timings.update_period);
  }
}

asio::awaitable<commands::CommandOutcome> check_update_command(commands::CommandEnv& env, commands::Args) {
  auto outcome = co_await check_for_update(*env.app);
  if (!outcome) co_return commands::command_error(outcome.error());
  // The outer result holds the error and the inner optional tells whether there is an update,
  // hence the two dereferences below.
  if (!*outcome) co_return commands::reply_null();
  co_return commands::reply_json(serialize_update_info_view(**outcome));
}

}  // namespace qf::app::updater
