// What the chat tests share: devices with a set clock whose sounds are
// captured, metas of items from other devices, and naming the sound heard.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/chat/chat.h"
#include "support/capturing_sink.h"
#include "support/test_clock.h"
#include "support/test_device.h"

namespace qf::test {

// A device whose sounds go to `capture`, whose clock is `clock`, with the
// chat folders and chat handlers setup gives it.
struct ChatDevice {
  ChatDevice(TestRuntime& rt, std::string id, std::string name, const TestClock& clock);
  TestDevice device;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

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

}  // namespace qf::test
