// Creating a nick (with its proof of work) and the account's own switches.
#include <utility>

#include "app/accounts/account_commands.h"
#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/runtime/blocking.h"
#include "app/storage/config.h"
#include "core/account/account.h"
#include "core/crypto/encoding.h"
#include "core/log/log.h"

namespace qf::app::accounts {
namespace {

enum class Stored { kSaved, kNotWritten, kHadAccount };

// Stores a new account unless one arrived meanwhile (another creation, a
// restore, a link or a share), checked under the same lock as the store.
Stored store_new_account(AppState& state, storage::Account account) {
  bool saved = false;
  {
    auto config = state.config.lock();
    if (config->account) return Stored::kHadAccount;
    config->account = std::move(account);
    saved = config.unlock_and_save();
  }
  if (saved) return Stored::kSaved;
  log::get(kLogModule).error("the new nick account could not be written to {}",
                             (state.data_dir / "config.json").string());
  return Stored::kNotWritten;
}

}  // namespace

asio::awaitable<std::uint64_t> solve_nick_pow(AppHandle app, std::string nick, std::string sign_pub,
                                              std::uint64_t hour) {
  const unsigned bits = nick.size() < account::kShortNickBytes ? app.options.nick_pow_bits_short
                                                               : app.options.nick_pow_bits_long;
  auto job = [nick = std::move(nick), sign_pub = std::move(sign_pub), hour, bits]() {
    return account::solve_nick_pow(nick, sign_pub, hour, bits);
  };
  co_return co_await on_blocking_pool(app.runtime, std::move(job));
}

asio::awaitable<commands::CommandOutcome> nick_create_command(commands::CommandEnv& env, commands::Args args) {
  AppHandle app = *env.app;
  if (app.state.config.lock()->account) co_return commands::command_error(std::string(kHasAccountText));
  auto nick = account::normalize_nick(args.text("nick"));
  if (!nick) co_return commands::command_error(std::string(kBadNickText));
  if (account::is_reserved_nick(*nick)) co_return commands::command_error(relay_error_text("nick reserved"));
  auto known = co_await lookup_nick(app, *nick, true);
  if (!known) co_return commands::command_error(std::move(known.error()));
  if (known->found) co_return commands::command_error(relay_error_text("nick taken"));

  const account::Seed seed = account::generate_account_seed();
  const account::AccountKeys keys = account::derive_account_keys(seed);
  const std::uint64_t hour = account::pow_hour(app.state.clock());
  // A job that ends abnormally throws here; the dispatcher answers with the
  // exception's own text.
  const std::uint64_t counter = co_await solve_nick_pow(app, *nick, keys.sign_pub, hour);

  storage::Account created{*nick, crypto::hex_encode(seed), {this_device_ref(app.state)}, 0, false, false};
  auto at = co_await publish_nick(app, created, hour, counter);
  if (!at) co_return commands::command_error(std::move(at.error()));
  created.at = *at;
  created.synced = true;
  log::get(kLogModule).info("nick @{} created", *nick);
  if (store_new_account(app.state, std::move(created)) == Stored::kHadAccount) {
    co_return commands::command_error(std::string(kHasAccountText));
  }
  emit_state_changed(app.shell);
  // Even when the file could not be written the phrase goes back: it is
  // then the only way back to the nick.
  co_return commands::reply_text(account::seed_phrase(seed));
}

commands::CommandOutcome nick_show_device_command(commands::CommandEnv& env, const commands::Args& args) {
  AppState& state = env.app->state;
  {
    auto config = state.config.lock();
    if (config->account) config->account->show_device = args.flag("show");
    config.save();  // the writer logs a failure
  }
  emit_state_changed(env.app->shell);
  return commands::reply_null();
}

}  // namespace qf::app::accounts
