// What the chat tests share: devices with a set clock whose sounds are
// captured, metas of items from other devices, and naming the sound heard.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "support/capturing_sink.h"
#include "support/test_clock.h"
#include "support/test_device.h"

namespace qf::test {

// A device whose sounds go to `capture`, whose clock is `clock`, with the
// chat folders and chat handlers setup gives it.
struct ChatDevice {
  ChatDevice(TestRuntime& rt, std::string id, std::string name, const TestClock& clock,
             unsigned blocking_threads = 1, app::transport::Timings timings = short_timings());
  TestDevice device;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

// Makes `count` items of the device ("item-0", "item-1", ...), each with a
// file in its chat folder of `base_bytes` + its index bytes ('a', 'b', ...),
// a second apart and a second old, the whole chat of its group "g".
void store_file_items(ChatDevice& d, const TestClock& clock, int count, std::size_t base_bytes);

// Gives the device its private temporary root inside its own folder
// ("<folder>/tmp", made here) instead of the system's; returns that base.
std::filesystem::path use_own_temp_base(TestDevice& device);

// The built-in sounds a chat item can make ("drop" for messages, "chime"
// for files, "ask") that `capture` received, in order.
std::vector<std::string> sounds_heard(ChatDevice& d);

// An item of another device: id, time, author device, text in the payload.
msg::ChatMeta item_meta(std::string id, std::uint64_t created_at, const msg::DeviceInfo& from,
                        std::uint64_t text_len);

// Records the calls of the assistant hook.
struct AssistantCalls {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // group id, text
  std::vector<std::pair<std::string, std::string>> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
};
void record_assistant_calls(app::AppState& state, const std::shared_ptr<AssistantCalls>& calls);

// A one-time release that any number of threads wait for; given at the end
// at the latest, so no thread stays held.
class Release {
 public:
  Release() = default;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { release(); }
  void release() {
    if (!given_.exchange(true)) promise_.set_value();
  }
  // What a held thread waits on; it outlives the Release.
  std::shared_future<void> waiter() const { return waiter_; }

 private:
  std::promise<void> promise_;
  std::atomic<bool> given_{false};
  std::shared_future<void> waiter_ = promise_.get_future().share();
};

// The device's attachment writer, made to stop at the start of every write
// until release(): started() turns ready when the first write is held.
class HeldWrites {
 public:
  explicit HeldWrites(app::AppState& state) {
    app::chat::AttachmentWriter files = app::chat::attachment_writer(state);
    auto shared = shared_;
    app::chat::set_attachment_writer(state, [shared, files, released = release_.waiter()](
                                                const std::filesystem::path& path, crypto::ByteView bytes) {
      if (!shared->started_once.exchange(true)) shared->started.set_value();
      released.wait();
      return files(path, bytes);
    });
  }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  bool started() { return started_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void release() { release_.release(); }

 private:
  struct Shared {
    std::promise<void> started;
    std::atomic<bool> started_once{false};
  };
  Release release_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::future<void> started_ = shared_->started.get_future();
};

// The device's attachment reader, made to stop at every open until
// release(), counting the opens under way and the most at once.
class HeldReads {
 public:
  explicit HeldReads(app::AppState& state) {
    app::chat::AttachmentReader files = app::chat::attachment_reader(state);
    auto shared = shared_;
    app::chat::set_attachment_reader(state, [shared, files, released = release_.waiter()](
                                                const std::filesystem::path& path, std::uint64_t max) {
      const int now = ++shared->reading;
      for (int most = shared->most.load(); now > most && !shared->most.compare_exchange_weak(most, now);) {
      }
      released.wait();
      --shared->reading;
      return files(path, max);
    });
  }
  HeldReads(const HeldReads&) = delete;
  HeldReads& operator=(const HeldReads&) = delete;

  int reading() const { return shared_->reading.load(); }
  int most() const { return shared_->most.load(); }
  void release() { release_.release(); }

 private:
  struct Shared {
    std::atomic<int> reading{0};
    std::atomic<int> most{0};
  };
  Release release_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qf::test
