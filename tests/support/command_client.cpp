/*
 * Runs the product's commands inside a test and turns their asynchronous answers into return
 * values. A dispatcher over the product's command table is built either on a TestDevice or by
 * CommandDevice, which starts an app of its own. call_command() then blocks until the answer comes
 * or the limit passes; an unknown command or a missing answer is recorded as a test failure and
 * yields a default CommandAnswer.
 */
#include "support/command_client.h"

#include <future>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "support/shutdown_grace.h"
#include "support/test_device.h"

namespace qf::test {


std::unique_ptr<app::commands::Dispatcher> product_dispatcher(TestDevice& device) {
  auto d = std::make_unique<app::commands::Dispatcher>(device.app_runtime->executor(), &device.shell,
                                                       app::product_command_table(), true);
  d->set_app(device.handle());
  return d;
}

CommandAnswer call_command(app::commands::Dispatcher& dispatcher, std::string name, std::string args_json,
                           std::chrono::milliseconds limit, std::string window) {
  app::CommandCall call;
  call.name = std::move(name);
  call.args_json = std::move(args_json);
  call.window_label = std::move(window);
  call.local_page = true;
  // Shared with the callback, so an answer that comes after the wait has given up still finds a
  // live promise.
  auto answered = std::make_shared<std::promise<CommandAnswer>>();
  auto done = answered->get_future();
  // Copied because call is moved from before the failure messages need the name.
  const std::string called = call.name;
  if (!dispatcher.invoke(std::move(call), [answered](bool ok, std::string json) {
        answered->set_value(CommandAnswer{ok, std::move(json)});
      })) {
    ADD_FAILURE() << "unknown command " << called;
    return {};
  }
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer to " << called;
    return {};
  }
  return done.get();
}

std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

CommandDevice::CommandDevice(const app::ServiceHooks& hooks, Clock clock) {
  app::SetupOptions options;
  options.data_dir = dir_.path() / "data";
  options.services.discovery = false;
  options.services.peer_port = 0;
  options.services.control_port = 0;
  options.services.timings.shutdown_grace = kShutdownGrace;
  options.clock = std::move(clock);
  auto started = app::setup_app(shell_, hooks, options);
  if (!started) {
    // A constructor cannot return an error, so the failure is recorded and dispatcher_ stays
    // empty, which call() checks.
    ADD_FAILURE() << started.error().detail();
    return;
  }
  app_ = std::move(*started);
  dispatcher_.emplace(app_->runtime().executor(), &shell_, app::product_command_table(), true);
  dispatcher_->set_app(app_->handle());
}

CommandDevice::~CommandDevice() {
  // app_ is null when setup failed.
  if (app_) app_->shutdown();
}

CommandAnswer CommandDevice::call(std::string name, std::string args_json, std::string window) {
  if (!dispatcher_) {
    ADD_FAILURE() << "the device did not start";
    return {};
  }
  return call_command(*dispatcher_, std::move(name), std::move(args_json), std::chrono::seconds(10), std::move(window));
}

}  // namespace qf::test
