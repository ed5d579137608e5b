// The tools that "tools/list" describes: one for each agent operation of the
// control channel (control::kAgentOperations), in that table's order. Fixed
// text: nothing in it depends on the configuration, the devices or whether
// the application runs.

#include "app/control/operations.h"
#include "app/mcp/mcp.h"

namespace qf::app {

json::Value mcp_tool_catalogue() {
  json::Value tools = json::Value::array();
  for (const control::AgentOperation& operation : control::kAgentOperations) {
    // Parsed anew for every request: fixed texts, checked by the tests, so
    // the parse cannot fail at run time. Replies are written with keys in
    // byte order, so "name" may come last here.
    auto tool = json::parse(operation.descriptor);
    if (!tool) continue;
    tool->add("name", json::Value::string(std::string(operation.tool)));
    tools.push(std::move(*tool));
  }
  return tools;
}

}  // namespace qf::app
