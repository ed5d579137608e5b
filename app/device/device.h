// The device: the top floor, the one place that knows every module. Start-up
// of a device without its desktop (prepare the data folder, build the shared
// state, start the services), the matching exit path, the services and the
// command table of the product.
//
// setup_app is what the shell's setup callback runs before it attaches the
// tray and the pet windows: prepare_data (data folder, "config.json",
// identity, history, chat folders), then the shared state and the task that
// paces its strangers' "state-changed" events, then start_services with the
// hooks of the modules that exist. The result owns
// the state and the runtime; the shell only borrows it. The device harness
// runs the same function with a headless shell, its own data folder and its
// own ports.
//
// Thread safety: setup_app runs once, on the shell's main thread (or the
// harness's). RunningApp's accessors and exit() may be used from any
// thread; shutdown() must not be called from a runtime worker.
//
// Errors: setup_app fails with the data folder's error, "spawn clipboard
// thread: …" or "cannot start network server: …"; on failure everything
// already started is stopped again before it returns.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/clipboard/writer.h"
#include "app/clipsync/clipsync.h"
#include "app/commands/commands.h"
#include "app/device/services.h"
#include "app/device/setup_data.h"
#include "app/runtime/runtime.h"
#include "app/sounds/sounds.h"
#include "app/state/app_state.h"
#include "app/state/shell.h"
#include "core/result.h"
#include "core/time/clock.h"

namespace qf::app {

struct SetupOptions {
  // The data folder; none: the one of this process's environment
  // ($XDG_DATA_HOME/app.marlicot.desktop).
  std::optional<std::filesystem::path> data_dir;
  ServiceOptions services;
  RuntimeOptions runtime;
  SetupEnv env;
  Clock clock = system_clock();  // the state's "now"
  // Where the device's sounds play. None: silence, so that tests and the
  // device harness never reach a sound server; the program gives the
  // desktop's (sounds::make_pulse_sink).
  sounds::SinkFactory audio_sink;
  // Test seam: runs on the new state before any service starts (the device
  // harness puts its test-only settings there). Empty in the product.
  std::function<void(AppState&)> prepare_state;
};

// The entry points of the program's service modules, every hook set. (A
// test may leave a hook empty: that service is then not started.)
ServiceHooks product_service_hooks();

// The clipboard's file-list runner on the system's PowerShell: the list
// goes in as Base64-encoded values, never spliced into the script. The
// product on Linux runs without one: a list placed by a helper process would
// vanish with that process, since an X11 selection lives with its owner.
clipboard::FileListRunner powershell_file_list_runner();

// The interface's commands, every row, in the interface's order.
std::span<const commands::CommandSpec> product_command_table();

class RunningApp {
 public:
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  // shutdown(), then the state goes.
  ~RunningApp();

  AppState& state() { return *state_; }
  Shell& shell() { return shell_; }
  Runtime& runtime() { return *runtime_; }
  const ServiceOptions& options() const { return options_; }
  transport::TransportHost& net() { return *net_; }
  AppHandle handle() { return AppHandle{*state_, shell_, *runtime_, options_, *net_}; }

  // Stops every thread and task of the device (bounded, see Runtime),
  // then waits, within the settings' quit limit, for the last write of
  // "config.json" (a failed one tried once more). Idempotent. The state
  // stays readable afterwards.
  void shutdown();

  // The exit path: stops the services, then asks the shell to end the
  // process with `code`. Called on a runtime worker (an asynchronous
  // command), it hands itself to the shell's main thread and returns.
  void exit(int code);

 private:
  friend Result<std::unique_ptr<RunningApp>> setup_app(Shell&, const ServiceHooks&, SetupOptions);
  RunningApp(Shell& shell, ServiceOptions options, std::unique_ptr<AppState> state, RuntimeOptions runtime);

  Shell& shell_;
  const ServiceOptions options_;
  // Declared before the runtime: tasks refer to the state, so the runtime
  // must end first.
  std::unique_ptr<AppState> state_;
  std::unique_ptr<transport::TransportHost> net_;
  std::unique_ptr<Runtime> runtime_;
};

// Builds the shared state from prepared data (sync_enabled and
// agent_access from the configuration) and hands it the history setup
// loaded. The manual peer list is copied out first by the caller when it
// needs the list as loaded.
std::unique_ptr<AppState> build_state(PreparedData data, clipsync::HistoryState history, Clock clock,
                                      storage::SaveRetry config_retry = {},
                                      std::chrono::milliseconds stranger_change_period =
                                          product_timings().stranger_change_period);

Result<std::unique_ptr<RunningApp>> setup_app(Shell& shell, const ServiceHooks& hooks, SetupOptions options = {});

}  // namespace qf::app
