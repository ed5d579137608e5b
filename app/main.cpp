// Process entry: "--mcp" runs the tool server on standard input and output and
// never opens a window; any other command line starts the windowed program.
#include <csignal>
#include <cstring>
#include <thread>

#include "core/log/log.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mcp") == 0) {
      // The tool server is not built yet; stay silent on standard output.
      return 0;
    }
  }
  qf::log::init();
  qf::log::get("").info("Quillfern starting");
  // The desktop shell is not built yet: wait until interrupted.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  qf::log::get("").info("Quillfern stopping");
  return 0;
}
