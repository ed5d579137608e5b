// GuardedConfig: the settings document of a running device behind the
// configuration lock, written to "config.json" only after that lock is
// released.
//
//   {
//     auto config = state.config.lock();
//     config->pet_enabled = enabled;
//     config.save();
//   }  // the lock is released here, then the file is written
//
// A change is made under the lock and save() asks for the document to be
// written. When the handle lets the lock go it copies the document and
// numbers the copy (still under the lock, so the numbers follow the order of
// the changes), releases the lock, and hands the copy to a
// storage::ConfigSaver, which writes one copy at a time and never an older
// one over a newer one. Readers of the configuration lock (the window's
// get_state among them) therefore never wait for a disk, and two changes in
// quick succession from different threads leave the newer document in the
// file.
//
// A caller that must know whether the file holds its change calls
// unlock_and_save() instead: the lock is released at once, the document
// written, and the answer returned.
//
// Thread safety: any thread. A Locked handle belongs to the thread that took
// it and must not be held across a network wait, a timer or a wait on a
// signal. Releasing a handle that asked for a save blocks for the file write,
// and for another thread's write of the same file, with the configuration
// lock already released; so it must not be released while the caller holds
// any other lock of the state (the configuration lock is the outer one, so
// handles of inner locks taken under it are released first anyway).
//
// Changes saved while a write is under way are written together, once it
// ends, as one newer copy.
//
// Errors: a failed write is logged by the writer; the copy stays due and
// the saver tries it again, with a growing delay, until a write succeeds;
// finish_saves() tries once more at quit.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "app/storage/config.h"

namespace qf::app {

class GuardedConfig {
 public:
  // Holds the configuration lock until it is destroyed or unlock_and_save()
  // is called.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { (void)release(); }

    storage::Config& operator*() const {
      assert(lock_.owns_lock() && "the document after unlock_and_save()");
      return owner_->value_;
    }
    storage::Config* operator->() const { return &**this; }

    // The document is to be written once this handle releases the lock (at
    // the end of its scope); changes made after this call are written too.
    void save() { save_ = true; }

    // The document is to be written soon, not now: for changes that may come
    // often and matter little until quit (an address a member was reached
    // on). The release does not wait for the file: the saver writes such
    // copies at most once per SaveRetry::coalesce (15 s by default),
    // together, and finish_saves() at quit writes one still waiting. A
    // save() on the same handle wins.
    void save_soon() { soon_ = true; }

    // Releases the lock now, then writes the document. True when
    // "config.json" holds it (or a newer one). The handle gives no access to
    // the document afterwards.
    bool unlock_and_save();

   private:
    friend class GuardedConfig;
    explicit Locked(GuardedConfig& owner) : owner_(&owner), lock_(owner.mu_) {}
    // Lets the lock go, writing a copy afterwards when a save was asked;
    // answers false only when that write failed.
    bool release();

    GuardedConfig* owner_;
    std::unique_lock<std::mutex> lock_;
    bool save_ = false;
    bool soon_ = false;
  };

  GuardedConfig(storage::Config value, std::filesystem::path data_dir,
                storage::ConfigWriter writer = storage::save_config, storage::SaveRetry retry = {});
  GuardedConfig(const GuardedConfig&) = delete;
  GuardedConfig& operator=(const GuardedConfig&) = delete;

  Locked lock() { return Locked(*this); }

  // A copy of the document, taken under the lock.
  storage::Config snapshot();

  // At quit, with no handle held: a save that failed is tried once more, and
  // the call waits up to `limit` for "config.json" to hold the newest
  // document saved (see ConfigSaver::finish). False, logged, when it does
  // not.
  bool finish_saves(std::chrono::milliseconds limit) { return saver_.finish(limit); }

 private:
  std::mutex mu_;  // the configuration lock
  storage::Config value_;
  std::uint64_t version_ = 0;  // under mu_: the number of the last copy handed out for writing
  storage::ConfigSaver saver_;
};

}  // namespace qf::app
