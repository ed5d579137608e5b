// The runtime every module builds on: the Asio runtime that runs a device's
// tasks and threads, and the handle through which services, tasks and
// command bodies reach the device.
//
// Runtime owns one Asio io_context run by a small pool of worker threads
// (network tasks, asynchronous command bodies), an asio::thread_pool for
// blocking work (proof of work, process runs, file copies, clipboard
// writes), a small pool of its own for the short file writes a transfer
// waits on piece by piece (the transfer lane: no long job of the blocking
// pool ever holds them up), threads of its own for picture work (the
// picture lanes: each waits for the decoder process of one picture another
// device sent, then stores or places it, so that any number of them never
// fill the blocking pool that text clips and file steps wait on; large
// pictures under the pixel budget on one lane, small ones on the other, so
// that no large picture holds a small one up; each lane takes its pictures
// in turns between the devices that sent them, so that one member's flood
// waits on itself) and the dedicated threads other modules start
// (clipboard, discovery).
// Long-lived tasks started through spawn() run on a strand of their own
// with a cancellation signal the runtime keeps, so shutdown() can end them:
// it asks every dedicated thread to stop, cancels every task, sends the
// pictures still waiting for their turn or budget away, waits a bounded
// grace period for the work to drain, then stops the io_context outright,
// lets the jobs already running on the pools finish, releases the ones
// never begun and joins every thread, all before the io_context goes.
// Nothing is detached, so two devices can start and stop in one test
// process.
//
// Thread safety: Runtime's members may be called from any thread, except
// shutdown() and block_on(), which must not run on a thread of the runtime
// (they wait for those threads).
//
// Errors: an exception escaping a task is logged and ends only that task.
#pragma once

#include <atomic>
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

#include "app/runtime/sender_turns.h"
#include "app/runtime/timings.h"
#include "app/state/gate.h"
#include "app/state/app_state.h"
#include "app/state/peers.h"
#include "app/state/shell.h"
#include "app/transport/transport.h"
#include "core/account/nick_pow.h"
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
  unsigned transfer_threads = 2;  // the transfer lane's threads
  // The large-picture lane's threads, and so its places for turns (see
  // on_large_picture_lane). One: pictures are worked one after another, each
  // on buffers the same thread freed last time. With two, every picture's
  // pixels and bitmap came from memory fresh to the thread that took it,
  // and a 1 MB picture reached the clipboard about 7 ms later.
  unsigned picture_threads = 1;
  // Bytes that the decoders of large pictures may hold at once (see
  // on_large_picture_lane): each holds what its work costs, as the decoding
  // libraries read it from the picture's header (app/pictures), and its
  // kernel memory limit is that share and a fixed margin.
  std::uint64_t picture_budget_bytes = std::uint64_t{1} << 30;
  // Pictures whose work costs at most this many bytes, of memory and of
  // pixels walked, are worked on the small-picture lane, one thread of
  // their own (see on_small_picture_lane); every picture's header is read
  // there first. 16 MiB: a screen shot up to 2560 x 1600 and any smaller
  // picture, decoded in a fraction of a second, so a small picture waits
  // little behind others; a camera's photo is a large picture. They take no
  // share of the pixel budget: the lane's one thread works them one at a
  // time, so they add at most this much (and the decoder's margin) to it.
  std::uint64_t small_picture_bytes = std::uint64_t{16} << 20;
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
  asio::thread_pool& transfer_lane() { return transfer_; }
  asio::thread_pool& picture_lane() { return pictures_; }
  asio::thread_pool& small_picture_lane() { return small_pictures_; }
  // The turns between senders of each picture lane, one place per thread
  // of the lane (a job that has its turn finds a thread free); shutdown()
  // closes them.
  SenderTurns& picture_turns() { return picture_turns_; }
  SenderTurns& small_picture_turns() { return small_picture_turns_; }
  // The largest picture (in bytes of decoded pixels) the small-picture lane
  // takes.
  std::uint64_t small_picture_bytes() const { return options_.small_picture_bytes; }
  // The whole of the pixel budget, in bytes.
  std::uint64_t picture_budget_bytes() const {
    return options_.picture_budget_bytes == 0 ? 1 : options_.picture_budget_bytes;
  }
  // The large-picture lane's budget: a gate whose units are bytes of
  // decoded pixels; shutdown() closes it.
  AsyncGate& pixel_budget() { return pixel_budget_; }

  // Starts a long-lived task on a strand of its own. It ends by itself, by
  // an exception (logged under its name) or by shutdown()'s cancellation.
  // After shutdown() began the task is dropped without running, and the
  // answer is false.
  bool spawn(std::string name, asio::awaitable<void> task);

  // Runs `step` on the runtime and waits for it on the calling thread. An
  // exception escaping the step becomes an internal error.
  Result<void> block_on(asio::awaitable<Result<void>> step);

  // Takes over a started thread: shutdown() asks it to stop and joins it.
  void adopt(DedicatedThread thread);

  // Runs `stop` once shutdown() begins, on its thread (at once when it has
  // begun already): how a module ends what it keeps running outside the
  // runtime's threads (the picture decoders started ahead). `stop` must
  // return promptly.
  void on_shutdown(std::function<void()> stop);

  // True when the calling thread is one of the runtime's workers.
  bool on_worker_thread() const;

  // Tasks currently alive (spawned and not yet finished).
  std::size_t task_count() const;

  // Ends everything the runtime runs, within the grace period plus the
  // time blocking jobs and dedicated threads take to return. Idempotent.
  // Pending coroutine frames, and the jobs of the pools that never began,
  // are destroyed before it returns, so whatever they refer to may be
  // destroyed right after.
  void shutdown();
  // True once shutdown() has begun: a cancellation then is the shutdown's.
  bool stopping() const;
  bool stopped() const;
  // The same moment as a flag that long computations on other threads (a
  // picture's decode) poll without a lock, to end early once shutdown began.
  const std::atomic<bool>& stop_requested() const { return stop_requested_; }

 private:
  struct Task;
  void finish(const std::shared_ptr<Task>& task);

  // A thread pool whose queued jobs can be released before the runtime
  // itself goes: after stop() they are never run, and each holds its
  // caller's coroutine, whose work guard and strand belong to the
  // io_context. Left to ~thread_pool they would be destroyed after the
  // io_context.
  class Pool : public asio::thread_pool {
   public:
    using asio::thread_pool::thread_pool;
    // REQUIRES: stop() and join() have returned. Destroys every job still
    // queued; one posted later is destroyed with the pool.
    void release_queued() { shutdown(); }
  };

  RuntimeOptions options_;
  // Before the io_context: the coroutines its reset destroys give their
  // holds and turns back to them.
  AsyncGate pixel_budget_;
  SenderTurns picture_turns_;
  SenderTurns small_picture_turns_;
  std::optional<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  Pool blocking_;
  Pool transfer_;
  Pool pictures_;
  Pool small_pictures_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  unsigned running_workers_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::atomic<bool> stop_requested_{false};
  std::list<std::shared_ptr<Task>> tasks_;
  std::vector<DedicatedThread> threads_;
  std::vector<std::function<void()>> shutdown_hooks_;
};

struct ServiceOptions {
  std::uint16_t peer_port = kPeerPort;
  std::uint16_t control_port = kControlPort;
  bool discovery = true;  // tests on loopback switch mDNS off
  Timings timings = product_timings();
  // Deadlines of direct exchanges with other devices.
  transport::Timings transport_timings{};
  // Zero bits the proof of work of a new nick must reach: the relay's
  // demand in the product; tests lower both along with their relay's.
  unsigned nick_pow_bits_short = account::kNickPowBitsShort;  // nicks of fewer than 5 bytes
  unsigned nick_pow_bits_long = account::kNickPowBitsLong;
  // The picture decoder program; empty: the one beside this program's
  // executable, else the one this build made (app/pictures).
  std::string picture_decoder;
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

}  // namespace qf::app
