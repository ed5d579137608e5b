#include "app/runtime/runtime.h"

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

namespace {
// One thread: what small pictures hold at once is bounded by it (they take
// no share of the pixel budget).
constexpr unsigned kSmallPictureThreads = 1;
}  // namespace

struct Runtime::Task {
  Task(std::string n, asio::io_context& io) : name(std::move(n)), strand(asio::make_strand(io)) {}
  std::string name;
  asio::strand<asio::io_context::executor_type> strand;
  // Emitted only on `strand`: a cancellation signal is not thread-safe.
  asio::cancellation_signal signal;
};

Runtime::Runtime(RuntimeOptions options)
    : options_(options),
      pixel_budget_(options.picture_budget_bytes == 0 ? 1 : options.picture_budget_bytes),
      picture_turns_(options.picture_threads == 0 ? 1 : options.picture_threads),
      small_picture_turns_(kSmallPictureThreads),
      blocking_(options.blocking_threads == 0 ? 1 : options.blocking_threads),
      transfer_(options.transfer_threads == 0 ? 1 : options.transfer_threads),
      pictures_(options.picture_threads == 0 ? 1 : options.picture_threads),
      small_pictures_(kSmallPictureThreads) {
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

bool Runtime::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool Runtime::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool Runtime::spawn(std::string name, asio::awaitable<void> task) {
  std::shared_ptr<Task> t;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      log::get("").debug("task {} not started: the runtime is stopping", name);
      return false;
    }
    t = std::make_shared<Task>(std::move(name), *io_);
    tasks_.push_back(t);
  }
  asio::co_spawn(t->strand, std::move(task),
                 asio::bind_cancellation_slot(t->signal.slot(), [this, t](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::system_error& ex) {
                       // The cancellation that shutdown sends every task is
                       // how a task is meant to end then, not a failure.
                       if (ex.code() == asio::error::operation_aborted && stopping()) {
                         log::get("").debug("task {} ended by shutdown", t->name);
                       } else {
                         log::get("").error("task {} failed: {}", t->name, ex.what());
                       }
                     } catch (const std::exception& ex) {
                       log::get("").error("task {} failed: {}", t->name, ex.what());
                     } catch (...) {
                       log::get("").error("task {} failed", t->name);
                     }
                   }
                   finish(t);
                 }));
  return true;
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

void Runtime::on_shutdown(std::function<void()> stop) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      shutdown_hooks_.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

void Runtime::shutdown() {
  if (on_worker_thread()) {
    // Joining the worker pool from inside it would wait forever.
    log::get("").error("runtime shutdown requested from a runtime worker; ignored");
    return;
  }
  std::vector<DedicatedThread> threads;
  std::vector<std::function<void()>> hooks;
  std::list<std::shared_ptr<Task>> tasks;
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      cv_.wait(lock, [&] { return stopped_; });
      return;
    }
    stopping_ = true;
    stop_requested_.store(true, std::memory_order_relaxed);
    threads = std::move(threads_);
    threads_.clear();
    hooks = std::move(shutdown_hooks_);
    shutdown_hooks_.clear();
    tasks = tasks_;
  }
  auto& log = log::get("");

  for (auto& t : threads) {
    if (t.request_stop) t.request_stop();
  }
  for (auto& hook : hooks) hook();
  for (auto& t : tasks) {
    asio::post(t->strand, [t] { t->signal.emit(asio::cancellation_type::terminal); });
  }
  // Pictures waiting for their turn are not begun any more: their callers
  // get operation_aborted while the network threads still run.
  small_picture_turns_.close();
  picture_turns_.close();
  pixel_budget_.close();
  guard_.reset();
  bool forced = false;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, options_.shutdown_grace, [&] { return running_workers_ == 0; })) {
      std::string names;
      for (const auto& t : tasks_) names += (names.empty() ? "" : ", ") + t->name;
      log.warn("runtime: work still running after the grace period ({}); stopping it", names);
      io_->stop();
      forced = true;
    }
  }
  for (auto& w : workers_) w.join();
  workers_.clear();
  // Jobs not yet begun are never begun; running ones finish (each has its
  // own deadline, and a picture's decode polls stop_requested()): joining
  // waits for them, so none is left to touch what goes below.
  Pool* pools[] = {&blocking_, &transfer_, &pictures_, &small_pictures_};
  for (Pool* p : pools) p->stop();
  // A job past the grace is what keeps a quit waiting from here on.
  if (forced) log.info("runtime: no queued job begins any more; waiting for the running ones");
  for (Pool* p : pools) p->join();
  for (auto& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
  // The jobs never begun go now, while everything they and their callers
  // refer to exists: each hands its caller's coroutine frame back to the
  // io_context (a post that only queues now), whose reset below destroys
  // it. Left to the pools' destructors they would go after the io_context,
  // their work guards and strands touching it freed.
  for (Pool* p : pools) p->release_queued();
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

}  // namespace qf::app
