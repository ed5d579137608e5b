// The running half of start-up: the asynchronous runtime and the start of
// every thread, listener and background task of a device.
//
// Runtime owns one Asio io_context run by a small pool of worker threads
// (network tasks, asynchronous command bodies), an asio::thread_pool for
// blocking work (proof of work, process runs, file copies) and the
// dedicated threads other modules start (clipboard, discovery). Long-lived
// tasks started through spawn() run on a strand of their own with a
// cancellation signal the runtime keeps, so shutdown() can end them: it
// asks every dedicated thread to stop, cancels every task, waits a bounded
// grace period for the work to drain, then stops the io_context outright and
// joins every thread. Nothing is detached, so two devices can start and stop
// in one test process.
//
// start_services runs the steps after the shared state exists, in order:
// peer seeding from the stored groups, the clipboard thread, the peer
// listener, the control channel, the discovery thread, the presence loop,
// the relay supervisor, the refresh of this device's nick-account entry, the
// account synchronisation loop, the update check loop and one probe per
// manually added peer address. Each service belongs to its own module and
// comes in through ServiceHooks; an empty hook is simply not started.
//
// Thread safety: Runtime's members may be called from any thread, except
// shutdown() and block_on(), which must not run on a thread of the runtime
// (they wait for those threads). start_services runs once, on the thread
// doing the setup.
//
// Errors: start_services fails only when the clipboard thread cannot be
// started ("spawn clipboard thread: …") or the peer listener cannot be bound
// ("cannot start network server: …"). A control channel that fails is
// logged and skipped; a discovery thread that fails is skipped silently; a
// probe that fails leaves no trace. An exception escaping a task is logged
// and ends only that task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "app/lib/timings.h"
#include "app/state/app_state.h"
#include "app/state/peers.h"
#include "app/state/shell.h"
#include "app/transport/transport.h"
#include "core/result.h"

namespace qf::app {

// The product's fixed ports; each falls back to a port the system picks.
using transport::kPeerPort;
inline constexpr std::uint16_t kControlPort = 47846;

// A thread another module started, and how to ask it to end (for the
// clipboard thread: drop the senders; for discovery: set its stop flag).
// The request must make the thread return promptly; shutdown joins it.
struct DedicatedThread {
  std::string name;
  std::thread thread;
  std::function<void()> request_stop;
};

struct RuntimeOptions {
  unsigned workers = 2;           // io_context threads
  unsigned blocking_threads = 4;  // thread_pool threads
  milliseconds shutdown_grace = product_timings().shutdown_grace;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // shutdown(), if it has not run yet.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  // Starts a long-lived task on a strand of its own. It ends by itself, by
  // an exception (logged under its name) or by shutdown()'s cancellation.
  // After shutdown() began the task is dropped without running.
  void spawn(std::string name, asio::awaitable<void> task);

  // Runs `step` on the runtime and waits for it on the calling thread. An
  // exception escaping the step becomes an internal error.
  Result<void> block_on(asio::awaitable<Result<void>> step);

  // Takes over a started thread: shutdown() asks it to stop and joins it.
  void adopt(DedicatedThread thread);

  // True when the calling thread is one of the runtime's workers.
  bool on_worker_thread() const;

  // Tasks currently alive (spawned and not yet finished).
  std::size_t task_count() const;

  // Ends everything the runtime runs, within the grace period plus the
  // time blocking jobs and dedicated threads take to return. Idempotent.
  // Pending coroutine frames are destroyed before it returns, so whatever
  // they refer to may be destroyed right after.
  void shutdown();
  bool stopped() const;

 private:
  struct Task;
  void finish(const std::shared_ptr<Task>& task);

  RuntimeOptions options_;
  std::optional<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  unsigned running_workers_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::list<std::shared_ptr<Task>> tasks_;
  std::vector<DedicatedThread> threads_;
};

struct ServiceOptions {
  std::uint16_t peer_port = kPeerPort;
  std::uint16_t control_port = kControlPort;
  bool discovery = true;  // tests on loopback switch mDNS off
  Timings timings = product_timings();
  // Deadlines of direct exchanges with other devices.
  transport::Timings transport_timings{};
};

// What every service and task is given: the state, the shell that shows
// it, the runtime it runs on, the options of this start and the device's
// transport host (its roads to other devices and the inbound handler
// table). Copies are cheap; everything referred to outlives the runtime's
// tasks.
struct AppHandle {
  AppState& state;
  Shell& shell;
  Runtime& runtime;
  const ServiceOptions& options;
  transport::TransportHost& net;
};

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

// The steps after the shared state exists, in order (see the top of this
// file). `manual_peers` is the list as loaded at start, not the live one.
Result<void> start_services(AppHandle app, const ServiceHooks& hooks, const std::vector<std::string>& manual_peers);

// Adds every member of every stored group that the peer table lacks, with
// source "group" and the member's addresses that parse (in stored order).
// Existing entries are never changed. Takes the configuration lock, then
// the peer-table lock inside it.
void seed_peers_from_groups(AppState& state);

// Brings this device's entries in the nick account up to date with its
// current name and platform. When an account entry with this device's id
// differs, every such entry is replaced, the account is marked not synced,
// every contact link's own-device entries with this id are replaced too and
// "config.json" is saved once, under the configuration lock. Answers whether
// anything changed.
bool refresh_own_device_entry(AppState& state);

// One probe of a manually added address: an address that does not parse
// or a probe that fails ends the task without effect; an answer is stored
// in the peer table and "state-changed" is emitted.
asio::awaitable<void> manual_peer_probe_task(AppHandle app, std::string address, PeerProbe probe);

}  // namespace qf::app
