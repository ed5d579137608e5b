// The device harness: one device (prepare + start services) run by a
// headless shell, driven by JSON command lines and reporting JSON lines.
//
// Input, one object per line: {"cmd": name, "args": {...}, "id": any}
// ("args" and "id" optional). A command that takes a raw body (a file's
// bytes, as the page's raw-body calls carry them) gets it as Base64 next to
// the arguments: {"cmd": name, "body_b64": text, "headers": {name: text}}
// ("headers" optional; names lowercased). The body is at most 512 KiB; a
// larger one or text that is not canonical padded Base64 answers an error
// without reaching the command. Output, one object per line:
//   {"ready": {...state...}}                          once, after start
//   {"id": …, "cmd": name, "ok": true, "result": …}   a command's answer
//   {"id": …, "cmd": name, "ok": false, "error": "…"}
//   {"event": name, "target": label or null, "payload": …}  every emitted event
//   {"exit": code} / {"restart": true}               the shell was asked to end
// Commands go to the installed command handler first (the interface's
// dispatcher, once plugged in with set_handler); names it does not know fall
// back to the harness's own: "state", "notice" {text}, "pet_event" {kind,
// name, text}, "share_picture_file" {path} and "send_member_texts"
// {groupId, kind, bytes, count} (what a member that sends its own crafted
// clips and texts would send; the latter answers once every text has been
// delivered or refused), and "quit". Anything else answers "unknown
// command".
//
// Thread safety: lines are written whole under one lock, from any thread
// (events come from runtime workers and dedicated threads). handle_line and
// run are called from one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_call.h"
#include "app/device/device.h"
#include "core/crypto/bytes.h"
#include "support/recording_shell.h"

namespace qf::test {

// Writes whole lines to a stream, flushed, one writer at a time.
class LineSink {
 public:
  explicit LineSink(std::ostream& out) : out_(out) {}
  void write(std::string_view line);

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// A RecordingShell that also reports each event, exit and restart as a line.
class HarnessShell final : public app::Shell {
 public:
  explicit HarnessShell(LineSink& sink) : sink_(sink) {}

  void emit(std::string_view event, std::string payload_json) override;
  std::optional<std::string> emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view label) override { return inner_.has_window(label); }
  bool show_window(std::string_view label) override { return inner_.show_window(label); }
  bool hide_window(std::string_view label) override { return inner_.hide_window(label); }
  void run_on_main(std::function<void()> task) override { inner_.run_on_main(std::move(task)); }
  bool open_with_system(std::string_view target) override { return inner_.open_with_system(target); }
  std::optional<std::string> open_path(const std::string& path) override { return inner_.open_path(path); }
  std::optional<std::string> reveal_path(const std::string& path) override { return inner_.reveal_path(path); }
  void exit(int code) override;
  void restart() override;

  RecordingShell& recorded() { return inner_; }
  // Set once the shell was asked to end the process.
  std::optional<int> exit_requested() const;

 private:
  LineSink& sink_;
  RecordingShell inner_;
  std::atomic<int> exit_code_{-1};
};

struct HarnessOptions {
  std::filesystem::path data_dir;
  app::ServiceOptions services;
  // The key update offers must verify under, in place of the product's.
  std::optional<crypto::Key32> update_key;
};

// Reads "--data-dir DIR", "--data-home DIR" ($XDG_DATA_HOME style: the data
// folder is DIR/app.marlicot.desktop), "--peer-port N", "--control-port N",
// "--no-discovery", "--timings JSON", "--pow-bits N" (the zero bits of a
// new nick's proof of work, for a test relay started with the same option),
// "--update-key HEX" (64 hex digits: the test relay's update key;
// test-only, the program has no such option), "--picture-decoder PATH"
// (the decoder program; by default the one this build made) and
// "--address IP" (the loopback address its outgoing connections start
// from, so that each device of a test is a sender of its own).
Result<HarnessOptions> parse_harness_args(const std::vector<std::string>& args);

class DeviceHarness {
 public:
  // Runs setup_app for the device. The shell must outlive the harness.
  static Result<std::unique_ptr<DeviceHarness>> start(HarnessShell& shell, LineSink& sink, HarnessOptions options,
                                                      const app::ServiceHooks& hooks);
  ~DeviceHarness();

  // Where commands go first. Plugging the interface's dispatcher in:
  //   harness->set_handler(dispatcher.handler());
  void set_handler(app::CommandHandler handler) { handler_ = std::move(handler); }

  app::RunningApp& app() { return *app_; }
  std::chrono::milliseconds start_time() const { return start_time_; }

  // The state as JSON: device id and name, data folder, the bound peer
  // port, the control channel's "control.json" (null when absent), the
  // switches, the peer table and the number of running tasks.
  std::string state_json();

  // Handles one command line. False once the harness should end (quit, or
  // the shell was asked to exit).
  bool handle_line(std::string_view line);

  // Reads command lines from `fd` until end of input, quit or an exit
  // request of the shell; then stops the device. Returns the exit code.
  int run(int fd);

 private:
  DeviceHarness(HarnessShell& shell, LineSink& sink, std::unique_ptr<app::RunningApp> app);
  void reply(const std::string& id_json, std::string_view cmd, bool ok, std::string_view json);

  HarnessShell& shell_;
  LineSink& sink_;
  std::unique_ptr<app::RunningApp> app_;
  app::CommandHandler handler_;
  std::chrono::milliseconds start_time_{0};
  bool quit_ = false;
};

}  // namespace qf::test
