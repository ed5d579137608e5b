// The device harness executable: one device per process, driven over
// standard input and output (see harness.h). Kept out of the test support
// library by its extension, since that library gathers every *.cpp below
// tests/support.
//
//   qf_device_harness --data-home /tmp/dev1 --no-discovery
#include <chrono>
#include <csignal>
#include <system_error>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/commands.h"
#include "app/platform/paths.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "support/device_harness/harness.h"
#include "support/thread_count.h"

namespace {

int run_device(std::vector<std::string> args) {
  auto options = qf::test::parse_harness_args(args);
  if (!options) {
    std::cerr << "device harness: " << options.error().detail() << "\n";
    return 2;
  }
  // Modules that read the data folder from the environment see this
  // device's folder too.
  if (options->data_dir.filename() == qf::app::platform::kAppIdentifier) {
    ::setenv("XDG_DATA_HOME", options->data_dir.parent_path().c_str(), 1);
  }
  qf::log::init();

  qf::test::LineSink sink(std::cout);
  qf::test::HarnessShell shell(sink);
  auto harness = qf::test::DeviceHarness::start(shell, sink, std::move(*options), qf::app::product_service_hooks());
  if (!harness) {
    std::string line = "{\"ready\":null,\"error\":";
    qf::json::append_string(line, harness.error().detail());
    sink.write(line + "}");
    return 1;
  }
  // The interface's commands, through the same dispatcher the window uses.
  qf::app::commands::Dispatcher dispatcher((*harness)->app().runtime().executor(), &shell,
                                          qf::app::product_command_table(), true);
  dispatcher.set_app((*harness)->app().handle());
  (*harness)->set_handler(dispatcher.handler());
  sink.write("{\"ready\":" + (*harness)->state_json() + "}");
  const int code = (*harness)->run(0);
  harness->reset();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int code = run_device(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto left = qf::test::threads_left_running(); !left.empty()) {
    std::cerr << "device harness: " << left << "\n";
    return 3;
  }
  return code;
}
