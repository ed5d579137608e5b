/*
 * Assembles a running device and takes it down again. Setup turns the prepared data into the
 * shared state, gives that state to a RunningApp together with the transport and runtime,
 * registers the modules and then starts the services. The caller gets either a started app or an
 * error, never a half-started one. Shutdown, exit and the destructor share one path, which stops
 * the runtime before finishing the saves.
 */
#include "app/device/device.h"

#include <utility>

#include "app/assistant/assistant.h"
#include "app/chat/chat.h"
#include "app/clipsync/clipsync.h"
#include "app/relay/relay.h"
#include "app/sounds/sound_commands.h"
#include "core/log/log.h"

namespace qf::app {

// The transport is built from the members state_, shell_ and options_, so the class must declare
// these before net_. The parameters cannot serve instead, as they have been moved from by then.
RunningApp::RunningApp(Shell& shell, ServiceOptions options, std::unique_ptr<AppState> state,
                       RuntimeOptions runtime)
    : shell_(shell),
      options_(std::move(options)),
      state_(std::move(state)),
      net_(std::make_unique<transport::TransportHost>(*state_, shell_, options_.transport_timings,
                                                      &relay::relay_road(*state_, options_.timings))),
      runtime_(std::make_unique<Runtime>(runtime)) {}

// Runs the shutdown again after an explicit one, as on a failed setup, so both of its steps must
// bear repetition.
RunningApp::~RunningApp() { shutdown(); }

void RunningApp::shutdown() {
  // Tasks stop first, so a setting changed by one that is winding down is still covered by the
  // final saves.
  runtime_->shutdown();
  state_->config.finish_saves(options_.timings.settings_quit_limit);
}

void RunningApp::exit(int code) {
  if (runtime_->on_worker_thread()) {
    // A runtime worker cannot wait for its own pool: finish on the main
    // thread instead.
    shell_.run_on_main([this, code] { exit(code); });
    return;
  }
  log::get("").info("exiting with code {}", code);
  shutdown();
  shell_.exit(code);
}

std::unique_ptr<AppState> build_state(PreparedData data, clipsync::HistoryState history, Clock clock,
                                      storage::SaveRetry config_retry, std::chrono::milliseconds stranger_change_period) {
  AppStateInit init;
  // Taken once, from the data as loaded: a name stored later reaches only the configuration, not
  // this copy.
  init.me = msg::DeviceInfo{data.me.id, data.me.name, data.me.platform, data.me.dh};
  init.data_dir = std::move(data.data_dir);
  init.config = std::move(data.config);
  init.clock = std::move(clock);
  init.config_retry = config_retry;
  init.stranger_change_period = stranger_change_period;
  auto state = std::make_unique<AppState>(std::move(init));
  clipsync::adopt_history(*state, std::move(history));
  chat::set_chat_hooks(*state, chat::ChatHooks{assistant::assistant_on_mention});
  if (data.custom_sound) sounds::device_sounds(*state).custom().set(std::move(*data.custom_sound));
  return state;
}

Result<std::unique_ptr<RunningApp>> setup_app(Shell& shell, const ServiceHooks& hooks, SetupOptions options) {
  std::optional<clipsync::HistoryState> history;
  // Captures locals by reference, so it must not be kept beyond this call. The result lands in
  // `history` outside it.
  HistoryLoader loader = [&](const std::filesystem::path& data_dir) {
    history = clipsync::load_history(data_dir, options.clock);
  };
  auto prepared = options.data_dir ? prepare_data_in(*options.data_dir, loader, options.env)
                                   : prepare_data(loader, options.env);
  if (!prepared) return prepared.error();
  // Covers a preparation that succeeded without calling the loader; the dereference of `history`
  // below relies on it.
  if (!history) history = clipsync::load_history(prepared->data_dir, options.clock);

  // The probes use the list as it was loaded, not later edits.
  const std::vector<std::string> manual_peers = prepared->config.manual_peers;
  // One table of periods: the runtime's grace comes from it too.
  options.runtime.shutdown_grace = options.services.timings.shutdown_grace;
  // Refers into options.services, which is moved into the app below, so it must not be used after
  // that.
  const Timings& timings = options.services.timings;
  auto state = build_state(std::move(*prepared), std::move(*history), options.clock,
                           storage::SaveRetry{timings.settings_retry_first, timings.settings_retry_max,
                                              timings.settings_coalesce},
                           timings.stranger_change_period);
  sounds::device_sounds(*state).set_sink_factory(std::move(options.audio_sink));
  // Runs before the transport, runtime and modules exist, so no task of this app can see the state
  // half altered.
  if (options.prepare_state) options.prepare_state(*state);
  std::unique_ptr<RunningApp> app(
      new RunningApp(shell, std::move(options.services), std::move(state), options.runtime));

  install_modules(app->handle());
  // The state's own task, before the listener and discovery start: what
  // strangers change from the first hello on is told within a period.
  app->runtime_->spawn("stranger-changes", app->state_->stranger_changes.run(app->shell_));
  auto started = start_services(app->handle(), hooks, manual_peers);
  if (!started) {
    log::get("").error("setup failed: {}", started.error().detail());
    // Ends what began before the failing step: if the listener cannot bind, the clipboard thread
    // may already be running.
    app->shutdown();
    return started.error();
  }
  log::get("").info("services started for device {}", app->state().me.id);
  return app;
}

}  // namespace qf::app
