// Two small holders for the parts of the shared state.
//
// Guarded<T> keeps a value behind its own mutex; the value is reachable only
// through a Locked handle, so no code can touch it without the lock:
//
//   { auto peers = state.peers.lock(); peers->erase(id); }   // lock released here
//
// The settings document has a holder of its own, GuardedConfig
// (guarded_config.h), whose handle also writes the file after unlocking.
//
// WriteOnce<T> is a cell that takes its first value and keeps it: later
// attempts to set it are discarded. Readers need no lock.
//
// Thread safety: both may be used from any thread. A Locked handle belongs to
// the thread that took it and must not be held across a network wait, a timer
// or a wait on a signal.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace qf::app {

template <class T>
class Guarded {
 public:
  // Holds the lock for its lifetime.
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mu_, value_); }

  // A copy of the value, taken under the lock.
  T snapshot() {
    std::lock_guard guard(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  T value_{};
};

template <class T>
class WriteOnce {
 public:
  WriteOnce() = default;
  WriteOnce(const WriteOnce&) = delete;
  WriteOnce& operator=(const WriteOnce&) = delete;

  // Stores `value` when the cell is empty and answers true; otherwise keeps
  // the first value, drops `value` and answers false.
  bool set(T value) {
    std::lock_guard guard(mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // The stored value, or nullptr while the cell is empty. The value never
  // changes once set, so the pointer stays valid for the cell's lifetime.
  const T* get() const {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

 private:
  std::mutex mu_;  // orders concurrent setters only
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace qf::app
