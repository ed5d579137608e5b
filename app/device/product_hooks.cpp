// The services of the product: which module starts each step of
// start_services, and what keeps each one alive until shutdown.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/accounts/accounts.h"
#include "app/clipboard/clipboard.h"
#include "app/clipboard/x11_backend.h"
#include "app/clipsync/clipsync.h"
#include "app/control/control.h"
#include "app/device/device.h"
#include "app/discovery/app_state_sink.h"
#include "app/discovery/avahi_responder.h"
#include "app/discovery/discovery.h"
#include "app/groups/groups.h"
#include "app/platform/powershell.h"
#include "app/relay/relay.h"
#include "app/transport/transport.h"
#include "app/updater/updater.h"
#include "core/log/log.h"

namespace qf::app {
namespace {

// How long a shutdown waits for inbound connections to end.
constexpr std::chrono::milliseconds kListenerStopLimit{2'000};

// Everything the clipboard thread uses, kept until it has been joined.
struct ClipboardService {
  ClipboardService(AppHandle app, std::unique_ptr<clipboard::X11Clipboard> x11)
      : backend(std::move(x11)),
        host(app),
        // The device keeps the report, so the chat's copy command can read it.
        watcher(*backend, host, app.state.sync_enabled, app.state.module_state<clipboard::FileCopyReport>(), {},
                app.state.clock) {}
  std::unique_ptr<clipboard::X11Clipboard> backend;
  clipsync::GroupClipboardHost host;
  clipboard::ClipboardWatcher watcher;
  std::optional<clipboard::ClipboardSender> tx;
};

Result<DedicatedThread> start_clipboard(AppHandle app) {
  auto x11 = clipboard::X11Clipboard::connect();
  if (!x11) return x11.error();
  auto service = std::make_shared<ClipboardService>(app, std::move(*x11));
  auto [tx, rx] = clipboard::make_clipboard_channel();
  auto thread = clipboard::start_clipboard_thread(std::move(rx), service->watcher);
  if (!thread) return thread.error();
  app.state.clipboard_tx.set(tx);
  service->tx = tx;
  return DedicatedThread{"clipboard", std::move(*thread), [service] { service->tx->close_channel(); }};
}

asio::awaitable<Result<void>> start_listener(AppHandle app) {
  transport::ListenerOptions options;
  options.port = app.options.peer_port;
  auto listener = transport::start_peer_listener(app.runtime.executor(), app.net, options);
  if (!listener) co_return Error::io(listener.error());
  std::shared_ptr<transport::PeerListener> kept(std::move(*listener));
  // The listener is no thread of its own; adopting it lets shutdown close it
  // while the runtime still runs its connections.
  app.runtime.adopt(DedicatedThread{"peer listener", std::thread{}, [kept] { kept->stop_and_wait(kListenerStopLimit); }});
  co_return Result<void>{};
}

// The mDNS thread with the sink that records what it finds; a change of
// this machine's addresses makes every member one to be found again.
struct Discovery {
  Discovery(AppState& state, Shell& shell)
      : sink(state, shell, [&state] { groups::network_changed(state); }),
        thread(discovery::avahi_responder_factory(), sink, discovery::system_environment()) {}
  discovery::AppStateSink sink;
  discovery::DiscoveryThread thread;
};

Result<DedicatedThread> start_discovery(AppHandle app) {
  auto running = std::make_shared<Discovery>(app.state, app.shell);
  if (!running->thread.start()) return Error::io("spawn mdns thread");
  return DedicatedThread{"mdns", std::thread{}, [running] { running->thread.stop(); }};
}

}  // namespace

clipboard::FileListRunner powershell_file_list_runner() {
  return [](const std::vector<std::string>& paths) -> Result<clipboard::ScriptOutput> {
    auto run = platform::run_powershell(platform::file_drop_list_script(paths));
    if (!run) return run.error();
    return clipboard::ScriptOutput{run->success, std::move(run->stdout_text)};
  };
}

ServiceHooks product_service_hooks() {
  ServiceHooks hooks;
  hooks.clipboard = start_clipboard;
  hooks.peer_listener = start_listener;
  hooks.control_server = control::start_control_server;
  hooks.discovery = start_discovery;
  hooks.presence_loop = groups::presence_loop;
  hooks.account_sync_loop = accounts::run_account_sync_loop;
  hooks.relay_supervisor = relay::relay_supervisor;
  hooks.update_check_loop = updater::update_check_loop;
  hooks.probe_peer_address = [](AppHandle app, SocketAddr addr) -> asio::awaitable<Result<Peer>> {
    auto peer = co_await transport::probe_peer_address(app.state, std::move(addr), app.net.timings);
    if (!peer) co_return Error::io(peer.error());
    co_return std::move(*peer);
  };
  return hooks;
}

}  // namespace qf::app
