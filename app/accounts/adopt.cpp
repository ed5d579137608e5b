// Putting an existing nick on this device (the last step of restoring,
// linking and accepting a share) and the recovery-phrase commands.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/accounts/account_commands.h"
#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/storage/config.h"
#include "core/account/account.h"
#include "core/crypto/encoding.h"
#include "core/log/log.h"

namespace qf::app::accounts {
namespace {

// Brings a seed and a nick to a stored account, in an order where a failure before the store
// leaves this device without one. adopt_nick proves the seed to the relay, joins the relay's
// device ids with the names in the vault and publishes that list; only then does store_adopted
// fill the configuration, and the contact chats follow. The restore command turns a typed phrase
// into the seed adopt_nick needs, and the phrase command goes the other way from the stored
// account.
std::string has_account_text(std::string_view nick) { return fmt::format("{} @{}", kHasAccountText, nick); }

// Stores the adopted account unless one arrived while the relay was asked
// (a creation, restore, link or share): checked under the same lock as the
// store, so a registered nick is never overwritten.
Result<void, std::string> store_adopted(AppState& state, storage::Account account) {
  bool saved = false;
  {
    auto config = state.config.lock();
    if (config->account) return Unexpected<std::string>{has_account_text(config->account->nick)};
    config->account = std::move(account);
    saved = config.unlock_and_save();
  }
  if (!saved) {
    // The seed may now exist only in memory: say so loudly, without it.
    log::get(kLogModule).error("the adopted nick account could not be written to {}",
                               (state.data_dir / "config.json").string());
  }
  // A failed write still counts as success: the relay already lists this device and the account is
  // in memory, so a retry would only be refused as a second account.
  return {};
}

}  // namespace

asio::awaitable<Result<void, std::string>> adopt_nick(AppHandle app, std::string typed_nick, account::Seed seed) {
  using Out = Result<void, std::string>;
  // Lives in a local until the coroutine returns, so it spans the relay round trips, which the
  // configuration lock must not do.
  auto hold = co_await nick_changes(app.state).enter();
  {
    // An early refusal before the relay is asked. The lock ends with this block, ahead of the
    // first wait, so store_adopted has to check again.
    auto config = app.state.config.lock();
    if (config->account) co_return Out(Unexpected<std::string>{has_account_text(config->account->nick)});
  }
  auto normal = account::normalize_nick(typed_nick);
  if (!normal) co_return Out(Unexpected<std::string>{std::string(kBadNickText)});
  const std::string nick = std::move(*normal);
  const account::AccountKeys keys = account::derive_account_keys(seed);
  const std::uint64_t at = app.state.clock();
  // The signature covers the nick and `at`, so the message below must carry this same `at` and not
  // a second clock reading.
  const std::string sig = account::sign_hex(keys, account::vault_request_payload(nick, at));
  if (!relay::relay_connected(app.state)) co_return Out(Unexpected<std::string>{std::string(kNoRelayText)});
  auto info = co_await ask_nick_directory(app, [&](const std::string& id) -> msg::Message {
    return msg::RelayNickVault{id, nick, at, sig};
  });
  if (!info) co_return Out(Unexpected<std::string>{std::move(info.error().text)});
  // Wrong keys would only make open_vault_text give an empty vault, so a seed that belongs to
  // another nick has to be caught here.
  if (info->sign_pub != keys.sign_pub) co_return Out(Unexpected<std::string>{relay_error_text("bad signature")});

  const Vault vault = open_vault_text(keys, nick, info->vault);
  const storage::DeviceRef me = this_device_ref(app.state);
  std::vector<storage::DeviceRef> devices;
  // The relay decides which devices exist; the vault only supplies names. Relay ids a, me, b with
  // a vault that knows a give a, {b, "?", ""}, me.
  for (const std::string& id : info->devices) {
    if (id == me.id) continue;
    auto known = std::find_if(vault.devices.begin(), vault.devices.end(),
                              [&](const storage::DeviceRef& d) { return d.id == id; });
    devices.push_back(known != vault.devices.end() ? *known : storage::DeviceRef{id, "?", ""});
  }
  devices.push_back(me);

  storage::Account account{nick, crypto::hex_encode(seed), std::move(devices), 0, false, false};
  auto published = co_await publish_nick(app, account, 0, 0);
  if (!published) co_return Out(Unexpected<std::string>{std::move(published.error())});
  // The next publication signs max(now, at + 1): with 1000 stored and a clock set back to 900 it
  // signs 1001.
  account.at = *published;
  account.synced = true;
  if (auto stored = store_adopted(app.state, std::move(account)); !stored) co_return stored;
  log::get(kLogModule).info("nick @{} is now on this device ({} contacts)", nick, vault.contacts.size());

  for (storage::ContactLink link : vault.contacts) {
    if (link.my_nick != nick) continue;
    // An older entry of this device is replaced, so it takes part once under its present name.
    // Without an entry apply_contact_link would remove the group instead of creating it.
    std::erase_if(link.my_devices, [&](const storage::DeviceRef& d) { return d.id == me.id; });
    link.my_devices.push_back(me);
    if (apply_contact_link(app, link)) send_contact_state(app, link, {});
  }
  // The publication above ran before these contact groups existed here, so another pass is needed
  // to publish their links.
  spawn_account_sync(app);
  emit_state_changed(app.shell);
  co_return Out();
}

commands::CommandOutcome nick_phrase_command(commands::CommandEnv& env, const commands::Args&) {
  auto account = current_account(env.app->state);
  if (!account) return commands::command_error(std::move(account.error()));
  account::Seed seed;
  if (!crypto::hex_decode_into(account->seed, seed)) return commands::command_error(std::string(kBadSeedText));
  auto out = commands::reply_text(account::seed_phrase(seed));
  // Wiped only after the reply text has been built from it.
  crypto::wipe(seed);
  return out;
}

// Reads up to 13 words, one more than a valid phrase has, so that phrase_seed sees the surplus and
// does not accept the first 12 of a longer text.
std::optional<account::Seed> restore_seed(std::string_view phrase) {
  std::vector<std::string> words;
  account::PhraseWords split(phrase);
  // More than 13 words is already wrong; stop reading there.
  while (words.size() <= 12) {
    auto word = account::next_phrase_word(split);
    if (!word) break;
    words.push_back(std::move(*word));
  }
  auto seed = account::phrase_seed(words);
  for (std::string& w : words) crypto::wipe(w.data(), w.size());
  return seed;
}

asio::awaitable<commands::CommandOutcome> nick_restore_command(commands::CommandEnv& env, commands::Args args) {
  AppHandle app = *env.app;
  auto seed = restore_seed(args.text("phrase"));
  if (!seed) co_return commands::command_error(std::string(kBadPhraseText));
  auto adopted = co_await adopt_nick(app, std::string(args.text("nick")), *seed);
  // adopt_nick received its own copy; this one is cleared before the result is checked, so success
  // and failure both pass here.
  crypto::wipe(*seed);
  if (!adopted) co_return commands::command_error(std::move(adopted.error()));
  co_return commands::reply_null();
}

}  // namespace qf::app::accounts
