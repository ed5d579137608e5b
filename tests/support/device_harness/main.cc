// The device harness executable: one device per process, driven over
// standard input and output (see harness.h). Kept out of the test support
// library by its extension, since that library gathers every *.cpp below
// tests/support.
//
//   qf_device_harness --data-home /tmp/dev1 --no-discovery
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/log/log.h"
#include "support/device_harness/harness.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = qf::test::parse_harness_args(args);
  if (!options) {
    std::cerr << "device harness: " << options.error().detail() << "\n";
    return 2;
  }
  // Modules that read the data folder from the environment see this
  // device's folder too.
  ::setenv("XDG_DATA_HOME", options->data_dir.parent_path().c_str(), 1);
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
  sink.write("{\"ready\":" + (*harness)->state_json() + "}");
  return (*harness)->run(0);
}
