/*
 * Brings up a device in two passes: message handlers are registered first, then the services that
 * can deliver messages are started. Threads handed back by hooks are adopted by the runtime, the
 * listener and control channel are waited for, and the loops and probes carry on as background
 * tasks. An error return undoes nothing here: the caller must shut the runtime down, as setup_app
 * does.
 */
#include "app/device/services.h"

#include <utility>

#include "app/accounts/accounts.h"
#include "app/agents/agents.h"
#include "app/calls/calls.h"
#include "app/chat/chat.h"
#include "app/clipsync/clipsync.h"
#include "app/groups/groups.h"
#include "app/invitations/invitations.h"
#include "app/transport/transport.h"
#include "core/log/log.h"

namespace qf::app {
namespace {

void spawn_loop(AppHandle app, const char* name, const BackgroundLoop& loop) {
  // Calling an empty std::function would throw, so an unset hook is passed over.
  if (loop) app.runtime.spawn(name, loop(app));
}

}  // namespace

void install_modules(AppHandle app) {
  groups::install(app);
  clipsync::install(app);
  // Accounts before invitations: the link offer's room is opened again
  // first after a login, as a device being linked waits on it.
  accounts::install(app);
  invitations::install(app);
  chat::install(app);
  calls::install(app);
  agents::install(app);
}

Result<void> start_services(AppHandle app, const ServiceHooks& hooks, const std::vector<std::string>& manual_peers) {
  auto& log = log::get("");

  groups::seed_peers_from_groups(app.state);

  if (hooks.clipboard) {
    auto thread = hooks.clipboard(app);
    if (!thread) return Error(thread.error().code(), "spawn clipboard thread: " + thread.error().detail());
    // From here the runtime owns the thread, so its shutdown can end it even when a later step
    // fails.
    app.runtime.adopt(std::move(*thread));
  }

  if (hooks.peer_listener) {
    // Waits for the bind, so that a failure stops the start-up here, before discovery and the
    // loops begin.
    auto bound = app.runtime.block_on(hooks.peer_listener(app));
    if (!bound) return Error(bound.error().code(), "cannot start network server: " + bound.error().detail());
  }

  if (hooks.control_server) {
    auto bound = app.runtime.block_on(hooks.control_server(app));
    if (!bound) log.error("agent control API unavailable: {}", bound.error().detail());
  }

  if (hooks.discovery && app.options.discovery) {
    // Without discovery, devices can still be added by address.
    if (auto thread = hooks.discovery(app)) app.runtime.adopt(std::move(*thread));
  }

  spawn_loop(app, "presence", hooks.presence_loop);
  spawn_loop(app, "relay", hooks.relay_supervisor);
  accounts::refresh_own_device_entry(app.state);
  spawn_loop(app, "account-sync", hooks.account_sync_loop);
  spawn_loop(app, "update-check", hooks.update_check_loop);

  if (hooks.probe_peer_address) {
    // Holds its own copy of the hook, because spawned probes can still be running after this
    // function returns, when `hooks` may be gone.
    transport::AddressProbe probe = [app, hook = hooks.probe_peer_address](
                                        SocketAddr addr) -> asio::awaitable<TextResult<Peer>> {
      auto peer = co_await hook(app, std::move(addr));
      if (!peer) co_return Unexpected{peer.error().detail()};
      co_return std::move(*peer);
    };
    for (const auto& address : manual_peers) {
      app.runtime.spawn("probe " + address, transport::probe_saved_peer(app.net, address, probe));
    }
  }
  return {};
}

}  // namespace qf::app
