// Keeping this device's copy of the nick's device list in step with the
// relay: one pass, the periodic loop and the one-off tasks.
#include <algorithm>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/storage/config.h"
#include "core/log/log.h"

namespace qf::app::accounts {
namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

// The write-back of a pass: only onto the same nick, never lowering `at`.
void write_back(AppState& state, const storage::Account& pass, const Result<void, std::string>& outcome) {
  auto config = state.config.lock();
  if (!config->account || config->account->nick != pass.nick) return;
  auto& stored = *config->account;
  if (outcome) {
    stored.devices = pass.devices;
    stored.at = std::max(stored.at, pass.at);
    stored.synced = true;
  } else {
    log::get(kLogModule).info("nick sync: {}", log::escape_for_log(outcome.error()));
    stored.synced = false;
  }
  config.save();  // the writer logs a failure
}

}  // namespace

asio::awaitable<Result<void, std::string>> sync_account(AppHandle app) {
  using Out = Result<void, std::string>;
  auto hold = co_await nick_changes(app.state).enter();
  auto current = current_account(app.state);
  if (!current) co_return Out(Unexpected<std::string>{std::move(current.error())});
  storage::Account pass = std::move(*current);
  const storage::DeviceRef me = this_device_ref(app.state);
  const std::vector<storage::DeviceRef> old = pass.devices;

  Out outcome;
  auto fetched = co_await fetch_vault(app, pass);
  if (!fetched) {
    outcome = Unexpected<std::string>{std::move(fetched.error())};
  } else if (*fetched) {
    auto& list = (*fetched)->devices;
    const bool listed =
        std::any_of(list.begin(), list.end(), [&](const storage::DeviceRef& d) { return d.id == me.id; });
    if (!listed && (*fetched)->vault_opened && !(*fetched)->vault_lists_this) {
      // Another device took this one off: the list and the vault it sealed
      // agree. Forget the nick only if it is still the pass's nick.
      log::get(kLogModule).info("this device was taken off @{} on another device", pass.nick);
      drop_account_locally(app.state, pass.nick);
      emit_state_changed(app.shell);
      co_return Out();
    }
    if (!listed) {
      // The relay's list alone is no proof: a faulty or rolled-back relay
      // must not erase the nick's only secret from every device.
      outcome = Unexpected<std::string>{
          std::string("the relay's device list lacks this device but its vault does not confirm a removal")};
    } else {
      for (auto& entry : list) {
        if (entry.id == me.id) entry = me;
      }
      pass.devices = std::move(list);
    }
  }
  if (outcome && !(pass.synced && same_devices(pass.devices, old))) {
    auto at = co_await publish_nick(app, pass, 0, 0);
    if (at) {
      pass.at = *at;
    } else {
      outcome = Unexpected<std::string>{std::move(at.error())};
    }
  }
  write_back(app.state, pass, outcome);
  emit_state_changed(app.shell);
  co_return outcome;
}

asio::awaitable<void> run_account_sync_loop(AppHandle app) {
  std::uint64_t tick = 0;
  for (;;) {
    co_await sleep_for(app.options.timings.account_sync_period);
    ++tick;
    std::optional<bool> synced;
    {
      auto config = app.state.config.lock();
      if (config->account) synced = config->account->synced;
    }
    if (!synced) continue;
    if (!sync_pass_due(tick, *synced)) continue;
    if (!relay::relay_connected(app.state)) continue;
    (void)co_await sync_account(app);
  }
}

asio::awaitable<void> account_sync_task(AppHandle app) { (void)co_await sync_account(app); }

asio::awaitable<void> link_sync_task(AppHandle app) {
  co_await sleep_for(app.options.timings.link_sync_first);
  (void)co_await sync_account(app);
  co_await sleep_for(app.options.timings.link_sync_second);
  (void)co_await sync_account(app);
}

}  // namespace qf::app::accounts
