// Taking one device off the nick, this device or another, the last one
// included (which deletes the nick on the relay).
#include <algorithm>
#include <utility>

#include "app/accounts/account_commands.h"
#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "core/account/account.h"

namespace qf::app::accounts {
namespace {

bool lists_device(const std::vector<storage::DeviceRef>& devices, std::string_view id) {
  return std::any_of(devices.begin(), devices.end(), [&](const storage::DeviceRef& d) { return d.id == id; });
}

// Deletes the nick on the relay with a request signed by its key.
asio::awaitable<Result<void, std::string>> drop_nick_on_relay(AppHandle app, const storage::Account& account) {
  using Out = Result<void, std::string>;
  auto keys = keys_of(account);
  if (!keys) co_return Out(Unexpected<std::string>{std::string(kBadSeedText)});
  const std::uint64_t at = next_at(app.state.clock(), account.at);
  const std::string sig = account::sign_hex(*keys, account::nick_drop_payload(account.nick, at));
  if (!relay::relay_connected(app.state)) co_return Out(Unexpected<std::string>{std::string(kNoRelayText)});
  auto info = co_await ask_nick_directory(app, [&](const std::string& id) -> msg::Message {
    return msg::RelayNickDrop{id, account.nick, at, sig};
  });
  if (!info) co_return Out(Unexpected<std::string>{std::move(info.error().text)});
  co_return Out();
}

}  // namespace

asio::awaitable<Result<void, std::string>> remove_nick_device(AppHandle app, std::string device_id) {
  using Out = Result<void, std::string>;
  auto hold = co_await nick_changes(app.state).enter();
  auto current = current_account(app.state);
  if (!current) co_return Out(Unexpected<std::string>{std::move(current.error())});
  storage::Account account = std::move(*current);
  const std::string me = app.state.me.id;

  auto fetched = co_await fetch_vault(app, account);
  if (!fetched) co_return Out(Unexpected<std::string>{std::move(fetched.error())});
  // A relay that does not know the nick (or knows it under another key)
  // leaves the stored list to work on.
  if (*fetched) account.devices = std::move((*fetched)->devices);

  std::erase_if(account.devices, [&](const storage::DeviceRef& d) { return d.id == device_id; });
  const bool drop = account.devices.empty();
  if (drop) {
    auto dropped = co_await drop_nick_on_relay(app, account);
    if (!dropped) co_return dropped;
  } else {
    auto at = co_await publish_nick(app, account, 0, 0);
    if (!at) co_return Out(Unexpected<std::string>{std::move(at.error())});
    account.at = *at;
  }

  if (!drop) {
    std::vector<storage::ContactLink> links;
    {
      auto config = app.state.config.lock();
      for (const auto& group : config->groups) {
        if (group.contact) links.push_back(*group.contact);
      }
    }
    for (storage::ContactLink& link : links) {
      if (!lists_device(link.my_devices, device_id)) continue;
      std::vector<std::string> told;
      for (const auto& d : link.my_devices) told.push_back(d.id);
      std::erase_if(link.my_devices, [&](const storage::DeviceRef& d) { return d.id == device_id; });
      // The removed device hears it too, so it stops writing to the chat.
      send_contact_state(app, link, std::move(told));
      (void)apply_contact_link(app, link);
    }
  }

  if (drop || device_id == me) {
    drop_account_locally(app.state);
  } else {
    account.synced = true;
    save_account(app.state, std::move(account));
    spawn_account_sync(app);
  }
  emit_state_changed(app.shell);
  co_return Out();
}

asio::awaitable<commands::CommandOutcome> nick_remove_device_command(commands::CommandEnv& env, commands::Args args) {
  auto removed = co_await remove_nick_device(*env.app, args.text("deviceId"));
  if (!removed) co_return commands::command_error(std::move(removed.error()));
  co_return commands::reply_null();
}

}  // namespace qf::app::accounts
