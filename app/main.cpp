// Process entry: "--mcp" anywhere among the arguments runs the tool server on
// standard input and output and never opens a window; any other command line
// starts the windowed program, and starts it again with the same arguments
// when it ends asking for a restart.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/mcp/mcp.h"
#include "app/platform/process.h"
#include "app/shell/run_app.h"

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mcp") == 0) {
      // No logger, no window, nothing else on standard output. A closed
      // output must lose replies, not kill the process.
      std::signal(SIGPIPE, SIG_IGN);
      qf::app::McpSession session{qf::app::product_bridge_options(), {}};
      qf::app::serve_mcp_stdio(0, 1, [&](const qf::json::Value& m) { return qf::app::handle_mcp_request(session, m); });
      return 0;
    }
  }
  // Sockets report a closed peer as an error, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Copied first: the toolkit removes the options it knows from argv.
  const std::vector<std::string> args(argv, argv + argc);
  const auto end = qf::app::shell::run_app(argc, argv);
  if (!end.restart) return end.code;
  const qf::Error failed = qf::app::platform::replace_process(args);
  std::fprintf(stderr, "error while running Quillfern: restart failed: %s\n", failed.detail().c_str());
  return 1;
}
