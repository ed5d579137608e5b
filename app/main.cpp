// Process entry: "--mcp" anywhere among the arguments runs the tool server on
// standard input and output and never opens a window; any other command line
// starts the windowed program.
#include <csignal>
#include <cstring>

#include "app/mcp/mcp.h"
#include "app/shell/run_app.h"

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
  // Sockets report a closed peer as an error, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  return qf::app::shell::run_app(argc, argv);
}
