// Process entry: "--mcp" anywhere among the arguments runs the tool server on
// standard input and output and never opens a window; any other command line
// starts the windowed program (when there is a display for it, and a sandbox
// switch when run as root), and starts it again in place with the same
// arguments when it ends asking for a restart.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/mcp/mcp.h"
#include "app/platform/process.h"
#include "app/platform/restart.h"
#include "app/shell/run_app.h"
#include "app/shell/start_checks.h"

// The descriptors the program was started with are noted before any
// library's initialiser runs: a restart hands on these and nothing else.
[[gnu::used, gnu::section(".preinit_array")]] static void (*const note_start_descriptors)(int, char**, char**) =
    qf::app::platform::note_start_descriptors;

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
  // Copied first: the toolkit removes the options it knows from argv.
  const std::vector<std::string> args(argv, argv + argc);
  // A start that cannot work says why in one line, before the toolkit would
  // abort or the web engine refuse.
  if (const auto refusal = qf::app::shell::start_refusal(qf::app::shell::this_process_situation(args))) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return 1;
  }
  // After a restart the web engine's helpers of the run before end as their
  // channels close; they were this process's children, so it reaps them.
  qf::app::platform::reap_children_of_earlier_run(std::chrono::seconds(5));
  // Sockets report a closed peer as an error, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const auto end = qf::app::shell::run_app(argc, argv);
  if (!end.restart) return end.code;
  const qf::Error failed = qf::app::platform::replace_process(args);
  std::fprintf(stderr, "error while running Quillfern: restart failed: %s\n", failed.detail().c_str());
  return 1;
}
