// The running half of start-up: which module takes which inbound message,
// and which thread, listener and background task of a device starts, in
// which order.
//
// install_modules lets every module register what it takes from other
// devices in the device's inbox (app.net.inbox): the group layer (envelopes
// and its own kinds inside them), clip sharing, accounts, invitations, chat,
// calls and agents, in that order. setup_app runs it once, before start_services,
// so that no service can deliver a message before its kind has a handler.
//
// start_services runs the steps after the shared state exists, in order:
// peer seeding from the stored groups, the clipboard thread, the peer
// listener, the control channel, the discovery thread, the presence loop,
// the relay supervisor, the refresh of this device's nick-account entry, the
// account synchronisation loop, the update check loop and one probe per
// manually added peer address. Each service belongs to its own module and
// comes in through ServiceHooks; an empty hook is simply not started.
//
// Thread safety: start_services runs once, on the thread doing the setup.
//
// Errors: start_services fails only when the clipboard thread cannot be
// started ("spawn clipboard thread: …") or the peer listener cannot be bound
// ("cannot start network server: …"). A control channel that fails is
// logged and skipped; a discovery thread that fails is skipped silently; a
// probe that fails leaves no trace.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/runtime/runtime.h"
#include "app/state/peers.h"
#include "core/result.h"

namespace qf::app {

// The entry points other modules provide. Each is optional until its
// module exists.
using ThreadStarter = std::function<Result<DedicatedThread>(AppHandle)>;
using ListenerStarter = std::function<asio::awaitable<Result<void>>(AppHandle)>;
using BackgroundLoop = std::function<asio::awaitable<void>(AppHandle)>;
using PeerProbe = std::function<asio::awaitable<Result<Peer>>(AppHandle, SocketAddr)>;

struct ServiceHooks {
  // Starts the "clipboard" thread and stores the sending end of its request
  // channel in state.clipboard_tx before it returns.
  ThreadStarter clipboard;
  // Binds the peer listener (options.peer_port, else a system-chosen port),
  // stores the bound port in state.listen_port and spawns its accept loop.
  ListenerStarter peer_listener;
  // Binds the control channel on loopback (options.control_port, else a
  // system-chosen port), writes "control.json" and spawns its accept loop.
  ListenerStarter control_server;
  // Starts the "mdns" thread; skipped when options.discovery is false.
  ThreadStarter discovery;
  BackgroundLoop presence_loop;
  BackgroundLoop relay_supervisor;
  BackgroundLoop account_sync_loop;
  BackgroundLoop update_check_loop;
  // Says hello to one address; answers the device that replied, with
  // source "manual". Changes nothing itself.
  PeerProbe probe_peer_address;
};

// Registers every module's inbound kinds, relay rooms and group follow-ups.
void install_modules(AppHandle app);

// The steps after the shared state exists, in order (see the top of this
// file). `manual_peers` is the list as loaded at start, not the live one.
Result<void> start_services(AppHandle app, const ServiceHooks& hooks, const std::vector<std::string>& manual_peers);

}  // namespace qf::app
