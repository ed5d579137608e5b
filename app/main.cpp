// Process entry: "--mcp" anywhere among the arguments runs the tool server on
// standard input and output and never opens a window; any other command line
// starts the windowed program.
#include <csignal>
#include <cstring>

#include "app/lib/mcp_stdio.h"
#include "core/log/log.h"

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mcp") == 0) {
      // No logger, no window, nothing else on standard output. A closed
      // output must lose replies, not kill the process.
      std::signal(SIGPIPE, SIG_IGN);
      qf::app::serve_mcp_stdio(0, 1, qf::app::answer_method_not_found);
      return 0;
    }
  }
  qf::log::init();
  qf::log::get("").info("Quillfern starting");
  // The desktop shell is started here once its setup exists: wait until
  // interrupted.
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
