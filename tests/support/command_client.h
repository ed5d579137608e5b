// Calling the interface's commands as the page does: by name, with an
// argument record in JSON, through the product's dispatcher, waiting for
// the one answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/commands.h"
#include "app/device/device.h"
#include "support/files.h"
#include "support/recording_shell.h"

namespace qf::test {

struct CommandAnswer {
  bool ok = false;
  std::string json;  // the result, or the error as a JSON string
  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// Calls `name` from the main window and waits up to `limit` for the answer;
// a call the dispatcher does not know, or no answer in time, fails the test
// (and answers {false, ""}).
CommandAnswer call_command(app::commands::Dispatcher& dispatcher, std::string name, std::string args_json = "{}",
                           std::chrono::milliseconds limit = std::chrono::seconds(10), std::string window = "main");

class TestDevice;

// The product's dispatcher bound to a test device (its runtime, shell and
// handle), as the page's calls reach it.
std::unique_ptr<app::commands::Dispatcher> product_dispatcher(TestDevice& device);

// `text` as a JSON string, for comparing error answers.
std::string json_text(std::string_view text);

// A device started by setup_app in a private folder, with the services the
// hooks give (none by default), mDNS off and its listener on a port the
// system picks, and the product's dispatcher bound to it.
class CommandDevice {
 public:
  explicit CommandDevice(const app::ServiceHooks& hooks = {}, Clock clock = system_clock());
  ~CommandDevice();

  bool started() const { return app_ != nullptr; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  app::AppState& state() { return app_->state(); }
  app::RunningApp& app() { return *app_; }
  RecordingShell& shell() { return shell_; }

  // As the page of the window `window` calls it.
  CommandAnswer call(std::string name, std::string args_json = "{}", std::string window = "main");

 private:
  TempFolder dir_;
  RecordingShell shell_;
  std::unique_ptr<app::RunningApp> app_;
  std::optional<app::commands::Dispatcher> dispatcher_;
};

}  // namespace qf::test
