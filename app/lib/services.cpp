#include "app/lib/services.h"

#include <exception>
#include <future>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "core/log/log.h"

namespace qf::app {

// ---------------------------------------------------------------------------
// Runtime

struct Runtime::Task {
  Task(std::string n, asio::io_context& io) : name(std::move(n)), strand(asio::make_strand(io)) {}
  std::string name;
  asio::strand<asio::io_context::executor_type> strand;
  // Emitted only on `strand`: a cancellation signal is not thread-safe.
  asio::cancellation_signal signal;
};

Runtime::Runtime(RuntimeOptions options)
    : options_(options), blocking_(options.blocking_threads == 0 ? 1 : options.blocking_threads) {
  io_.emplace();
  guard_.emplace(io_->get_executor());
  const unsigned n = options_.workers == 0 ? 1 : options_.workers;
  running_workers_ = n;
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_->run();
          break;
        } catch (const std::exception& e) {
          // Handlers are expected to catch their own faults; one that
          // escapes must not take the worker (and every later task) down.
          log::get("").error("runtime worker: uncaught exception: {}", e.what());
        }
      }
      std::lock_guard lock(mu_);
      --running_workers_;
      cv_.notify_all();
    });
    worker_ids_.push_back(workers_.back().get_id());
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::on_worker_thread() const {
  const auto self = std::this_thread::get_id();
  for (const auto& id : worker_ids_) {
    if (id == self) return true;
  }
  return false;
}

std::size_t Runtime::task_count() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

bool Runtime::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Runtime::spawn(std::string name, asio::awaitable<void> task) {
  std::shared_ptr<Task> t;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      log::get("").debug("task {} not started: the runtime is stopping", name);
      return;
    }
    t = std::make_shared<Task>(std::move(name), *io_);
    tasks_.push_back(t);
  }
  asio::co_spawn(t->strand, std::move(task),
                 asio::bind_cancellation_slot(t->signal.slot(), [this, t](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::get("").error("task {} failed: {}", t->name, ex.what());
                     } catch (...) {
                       log::get("").error("task {} failed", t->name);
                     }
                   }
                   finish(t);
                 }));
}

void Runtime::finish(const std::shared_ptr<Task>& task) {
  std::lock_guard lock(mu_);
  tasks_.remove(task);
  cv_.notify_all();
}

Result<void> Runtime::block_on(asio::awaitable<Result<void>> step) {
  if (on_worker_thread()) return Error::internal("block_on called on a runtime worker");
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Error::cancelled("runtime stopped");
  }
  // A promise of our own rather than asio::use_future, whose completion
  // starts Asio's process-wide thread pool (threads nobody joins).
  auto promise = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> done = promise->get_future();
  asio::co_spawn(*io_, std::move(step), [promise](std::exception_ptr e, Result<void> r) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(r));
    }
  });
  try {
    return done.get();
  } catch (const std::exception& e) {
    // An exception from the step, or a broken promise when shutdown
    // destroyed it before it finished.
    return Error::internal(e.what());
  }
}

void Runtime::adopt(DedicatedThread thread) {
  std::unique_lock lock(mu_);
  if (!stopping_) {
    threads_.push_back(std::move(thread));
    return;
  }
  // Too late to keep it running: end it at once.
  lock.unlock();
  if (thread.request_stop) thread.request_stop();
  if (thread.thread.joinable()) thread.thread.join();
}

void Runtime::shutdown() {
  if (on_worker_thread()) {
    // Joining the worker pool from inside it would wait forever.
    log::get("").error("runtime shutdown requested from a runtime worker; ignored");
    return;
  }
  std::vector<DedicatedThread> threads;
  std::list<std::shared_ptr<Task>> tasks;
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      cv_.wait(lock, [&] { return stopped_; });
      return;
    }
    stopping_ = true;
    threads = std::move(threads_);
    threads_.clear();
    tasks = tasks_;
  }
  auto& log = log::get("");

  for (auto& t : threads) {
    if (t.request_stop) t.request_stop();
  }
  for (auto& t : tasks) {
    asio::post(t->strand, [t] { t->signal.emit(asio::cancellation_type::terminal); });
  }
  guard_.reset();
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, options_.shutdown_grace, [&] { return running_workers_ == 0; })) {
      std::string names;
      for (const auto& t : tasks_) names += (names.empty() ? "" : ", ") + t->name;
      log.warn("runtime: work still running after the grace period ({}); stopping it", names);
      io_->stop();
    }
  }
  for (auto& w : workers_) w.join();
  workers_.clear();
  // Jobs not yet started are dropped; running ones finish (each has its own
  // deadline).
  blocking_.stop();
  blocking_.join();
  for (auto& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
  // What the threads' stop requests kept alive (a listener holds strands of
  // the io_context) goes before the io_context.
  threads.clear();
  // A strand must not outlive its io_context: drop our references to the
  // tasks first (pending handlers still hold theirs until the reset).
  tasks.clear();
  {
    std::lock_guard lock(mu_);
    tasks_.clear();
  }
  // Destroys the frames of tasks that never reached their end, while what
  // they refer to still exists.
  io_.reset();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Setup steps

void seed_peers_from_groups(AppState& state) {
  auto config = state.config.lock();
  auto peers = state.peers.lock();
  for (const auto& group : config->groups) {
    for (const auto& member : group.members) {
      if (peers->contains(member.id)) continue;
      Peer peer;
      peer.id = member.id;
      peer.name = member.name;
      peer.platform = member.platform;
      for (const auto& text : member.addrs) {
        if (auto addr = parse_socket_addr(text)) peer.addrs.push_back(*addr);
      }
      peer.source = "group";
      peers->emplace(member.id, std::move(peer));
    }
  }
}

bool refresh_own_device_entry(AppState& state) {
  const storage::DeviceRef me = this_device_ref(state);
  auto config = state.config.lock();
  if (!config->account) return false;
  bool replaced = false;
  for (auto& entry : config->account->devices) {
    if (entry.id == me.id && (entry.name != me.name || entry.platform != me.platform)) {
      entry = me;
      replaced = true;
    }
  }
  if (!replaced) return false;
  config->account->synced = false;
  for (auto& group : config->groups) {
    if (!group.contact) continue;
    for (auto& entry : group.contact->my_devices) {
      if (entry.id == me.id) entry = me;
    }
  }
  // save_config logs its own failure; the account stays marked unsynced in
  // memory either way, so the next synchronisation repairs it.
  (void)storage::save_config(*config, state.data_dir);
  return true;
}

asio::awaitable<void> manual_peer_probe_task(AppHandle app, std::string address, PeerProbe probe) {
  const auto addr = parse_socket_addr(address);
  if (!addr || !probe) co_return;
  auto answer = co_await probe(app, *addr);
  if (!answer) co_return;
  upsert_peer(app.state, std::move(*answer));
  emit_state_changed(app.shell);
}

namespace {

void spawn_loop(AppHandle app, const char* name, const BackgroundLoop& loop) {
  if (loop) app.runtime.spawn(name, loop(app));
}

}  // namespace

Result<void> start_services(AppHandle app, const ServiceHooks& hooks, const std::vector<std::string>& manual_peers) {
  auto& log = log::get("");

  seed_peers_from_groups(app.state);

  if (hooks.clipboard) {
    auto thread = hooks.clipboard(app);
    if (!thread) return Error(thread.error().code(), "spawn clipboard thread: " + thread.error().detail());
    app.runtime.adopt(std::move(*thread));
  }

  if (hooks.peer_listener) {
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
  refresh_own_device_entry(app.state);
  spawn_loop(app, "account-sync", hooks.account_sync_loop);
  spawn_loop(app, "update-check", hooks.update_check_loop);

  if (hooks.probe_peer_address) {
    for (const auto& address : manual_peers) {
      app.runtime.spawn("probe " + address, manual_peer_probe_task(app, address, hooks.probe_peer_address));
    }
  }
  return {};
}

}  // namespace qf::app
