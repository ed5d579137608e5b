// Handing the nick to another own device through a group both share: the
// Share record, the sending command, the offer kept until the user answers,
// and the answer.
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/accounts/account_commands.h"
#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/groups/groups.h"
#include "app/sounds/sound_commands.h"
#include "core/crypto/encoding.h"
#include "core/text/unicode.h"

namespace qf::app::accounts {
namespace {

// Built once, on first use, and shared by writing and reading, so both directions agree on the
// keys. The device link in link.cpp seals this same JSON.
const json::Record<Share>& share_record() {
  static const json::Record<Share> r("Share", {
                                                  json::field<&Share::nick>("nick"),
                                                  json::field<&Share::seed>("seed"),
                                              });
  return r;
}

// The per-device offer slot; its lock is never held with the config lock.
struct ShareState {
  // A single slot: a newer offer replaces one the user has not answered yet.
  Guarded<std::optional<PendingShare>> pending;
};

Guarded<std::optional<PendingShare>>& share_slot(AppState& state) { return state.module_state<ShareState>().pending; }

}  // namespace

void make_share_state(AppState& state) { state.module_state<ShareState>(); }

std::string serialize_share(const Share& share) { return share_record().to_compact(share); }

Result<Share, std::string> deserialize_share(std::string_view text) {
  auto share = share_record().parse(text);
  if (!share) return Unexpected<std::string>{share.error().display()};
  return std::move(*share);
}

// Leaves the seed out, so a caller that only shows the offer gets the sender's name and the nick.
std::optional<PendingShareView> pending_share_view(AppState& state) {
  auto slot = share_slot(state).lock();
  if (!*slot) return std::nullopt;
  return PendingShareView{(*slot)->from_name, (*slot)->nick};
}

void set_pending_share(AppState& state, PendingShare share) { *share_slot(state).lock() = std::move(share); }

// Keeps an offer for the user to answer and adopts nothing itself. The seed stays text here; it is
// decoded on acceptance, and a malformed one is reported there.
Result<void, std::string> handle_account_share(AppHandle app, std::string_view from_name, crypto::ByteView payload) {
  auto share = deserialize_share(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!share) return Unexpected<std::string>{std::move(share.error())};
  {
    auto config = app.state.config.lock();
    if (config->account) {
      // The device already has this nick: the sender gets a success, and no offer, sound or state
      // change follows.
      if (config->account->nick == share->nick) return {};
      return Unexpected<std::string>{fmt::format("на этом устройстве уже другой ник: @{}", config->account->nick)};
    }
  }
  // The nick is shown in a sentence: no control in it may turn the rest around.
  set_pending_share(app.state,
                    PendingShare{std::string(from_name), text::clean_name(share->nick), std::move(share->seed)});
  sounds::play_device_event_sound(app.state, sounds::SoundEvent::kMessage);
  emit_state_changed(app.shell);
  return {};
}

asio::awaitable<commands::CommandOutcome> nick_share_command(commands::CommandEnv& env, commands::Args args) {
  AppHandle app = *env.app;
  auto account = current_account(app.state);
  if (!account) co_return commands::command_error(std::move(account.error()));
  const std::string& device_id = args.text("deviceId");
  std::optional<groups::SendTarget> target;
  // A device can be reached through more than one group; the first target with its id is used, so
  // the nick is sent once.
  for (auto& t : groups::collect_send_targets(app.state, false)) {
    if (t.device_id == device_id) {
      target = std::move(t);
      break;
    }
  }
  if (!target) co_return commands::command_error("это устройство не в ваших группах");
  std::string body = serialize_share(Share{account->nick, account->seed});
  // The message itself names only this device; the nick and seed travel in the payload. The
  // payload is a copy, so the body can be wiped right after, while the shared frame lives on for
  // the sending.
  auto inner = std::make_shared<const proto::Frame>(
      proto::Frame{msg::AccountShare{app.state.me}, crypto::Bytes(body.begin(), body.end())});
  crypto::wipe(body.data(), body.size());
  auto sent = co_await groups::sealed_send(app, std::move(*target), std::move(inner));
  if (!sent) co_return commands::command_error(std::move(sent.error()));
  co_return commands::reply_null();
}

asio::awaitable<commands::CommandOutcome> nick_answer_share_command(commands::CommandEnv& env, commands::Args args) {
  AppHandle app = *env.app;
  std::optional<PendingShare> taken;
  {
    auto slot = share_slot(app.state).lock();
    // Swapping under the lock empties the slot in one step, so a second answer finds nothing and
    // returns null without adopting twice.
    taken.swap(*slot);
  }
  if (!taken) co_return commands::reply_null();
  emit_state_changed(app.shell);
  // A refusal ends here: the offer is already gone, and nothing is sent back to the device that
  // made it.
  if (!args.flag("accept")) co_return commands::reply_null();
  account::Seed seed;
  // The slot was emptied above, so after a failure here or in adopt_nick the other device has to
  // share the nick again.
  if (!crypto::hex_decode_into(taken->seed, seed)) co_return commands::command_error(std::string(kBadSeedText));
  auto adopted = co_await adopt_nick(app, std::move(taken->nick), seed);
  // Comes before the result is checked, so the decoded seed is wiped after a failed adoption too.
  crypto::wipe(seed);
  if (!adopted) co_return commands::command_error(std::move(adopted.error()));
  co_return commands::reply_null();
}

}  // namespace qf::app::accounts
