// The services of the product: which module starts each step of
// start_services, and what keeps each one alive until shutdown.
#include <chrono>
#include <memory>
#include <utility>

#include "app/discovery/app_state_sink.h"
#include "app/discovery/avahi_responder.h"
#include "app/discovery/discovery.h"
#include "app/lib/app_setup.h"
#include "app/transport/transport.h"
#include "core/log/log.h"

namespace qf::app {
namespace {

// How long a shutdown waits for inbound connections to end.
constexpr std::chrono::milliseconds kListenerStopLimit{2'000};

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

// The mDNS thread with the sink that records what it finds.
struct Discovery {
  Discovery(AppState& state, Shell& shell)
      : sink(state, shell), thread(discovery::avahi_responder_factory(), sink, discovery::system_environment()) {}
  discovery::AppStateSink sink;
  discovery::DiscoveryThread thread;
};

Result<DedicatedThread> start_discovery(AppHandle app) {
  auto running = std::make_shared<Discovery>(app.state, app.shell);
  if (!running->thread.start()) return Error::io("spawn mdns thread");
  return DedicatedThread{"mdns", std::thread{}, [running] { running->thread.stop(); }};
}

}  // namespace

ServiceHooks product_service_hooks() {
  ServiceHooks hooks;
  hooks.peer_listener = start_listener;
  hooks.discovery = start_discovery;
  hooks.probe_peer_address = [](AppHandle app, SocketAddr addr) -> asio::awaitable<Result<Peer>> {
    auto peer = co_await transport::probe_peer_address(app.state, std::move(addr), app.net.timings);
    if (!peer) co_return Error::io(peer.error());
    co_return std::move(*peer);
  };
  return hooks;
}

}  // namespace qf::app
