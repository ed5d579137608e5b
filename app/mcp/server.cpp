// The tool server's message handler: the methods it offers and the
// JSON-RPC error for every other one.
#include "app/manifest/manifest.h"
#include "app/mcp/mcp.h"

namespace qf::app {
namespace {

using json::Value;

// What the model reads about the program before it calls anything.
constexpr std::string_view kInstructions =
    "Quillfern connects the user's devices (Mac, Windows PC, later phones) into encrypted groups. Use it to: (1) read or set the shared clipboard — what you copy is pasted on the user's other devices; (2) talk in a group's CHAT, which the humans see in the Quillfern window: marlicot_chat_send / marlicot_chat_read. Your messages are labelled with your name, other agents on other devices read the same chat — use it to coordinate with them and to report progress to the user; address someone with `to` (an agent name or \"human\"); (3) ask the user a question and wait for the answer: marlicot_ask_human; (4) move bulky or machine-only data between agents/sub-agents quietly via named channels (marlicot_send / marlicot_receive), which humans do not see. Waiting pattern: keep the `cursor` from the previous call and pass it as `after` with wait_seconds.";

// The member "name" of "clientInfo", when both exist and the name is a text.
std::string client_name(const Value& params) {
  const Value* info = params.find("clientInfo");
  const Value* name = info ? info->find("name") : nullptr;
  // An empty name is a valid answer here: mcp_client_label turns it into "ИИ-агент".
  return name && name->is_string() ? name->as_string() : std::string();
}

// Besides building the reply, this fixes the label that call_mcp_tool later sends as "author". A
// "tools/call" that arrives before any "initialize" still runs, under the fallback label.
Value initialize_result(McpSession& session, const Value& params) {
  const Value* asked = params.find("protocolVersion");
  // The client's revision is answered as it is, without a list to compare
  // with: clients that speak a newer revision still understand this one.
  std::string version =
      asked && asked->is_string() ? asked->as_string() : std::string(kMcpDefaultProtocolVersion);
  // The slot keeps its first value. If the first "initialize" names "claude-code", the label stays
  // "Claude Code" even when a later one names "cursor"; a first one without a name fixes
  // "ИИ-агент" just as firmly.
  session.client_label_slot.set(mcp_client_label(client_name(params)));

  // Becomes the "capabilities" member, {"tools":{}}: the empty object announces tools with no
  // optional features.
  Value tools = Value::object();
  tools.add("tools", Value::object());
  Value server = Value::object();
  server.add("name", Value::string("quillfern"));
  server.add("title", Value::string(std::string(manifest::kProductName)));
  server.add("version", Value::string(std::string(manifest::kVersionText)));
  Value result = Value::object();
  result.add("protocolVersion", Value::string(std::move(version)));
  result.add("capabilities", std::move(tools));
  result.add("serverInfo", std::move(server));
  result.add("instructions", Value::string(std::string(kInstructions)));
  return result;
}

// Bad input is not rejected here. A missing or non-string name stays empty and goes through the
// same lookup as any other, so an unknown tool comes back as a result with "isError": true, not as
// a JSON-RPC error.
Value call_result(McpSession& session, const Value& params) {
  std::string name;
  Value arguments = Value::object();
  if (params.is_object()) {
    const Value* n = params.find("name");
    if (n && n->is_string()) name = n->as_string();
    // Copied whatever its type; call_mcp_tool replaces anything but an object with an empty one.
    if (const Value* a = params.find("arguments")) arguments = *a;
  }
  return call_mcp_tool(session, name, std::move(arguments));
}

}  // namespace

std::optional<json::Value> handle_mcp_request(McpSession& session, const json::Value& message) {
  if (!message.is_object()) return std::nullopt;
  const Value* id = message.find("id");
  // Tested by presence alone: "id": null still gets a reply. This return precedes the dispatch, so
  // an "initialize" without an id sets no label.
  if (!id) return std::nullopt;  // a notification
  const Value* m = message.find("method");
  // A missing or non-string method becomes empty text and ends in the -32601 branch.
  const std::string method = m && m->is_string() ? m->as_string() : std::string();
  const Value* p = message.find("params");
  const Value params = p ? *p : Value();

  Value reply = Value::object();
  reply.add("jsonrpc", Value::string("2.0"));
  reply.add("id", *id);
  if (method == "ping") {
    reply.add("result", Value::object());
  } else if (method == "initialize") {
    reply.add("result", initialize_result(session, params));
  } else if (method == "tools/list") {
    Value result = Value::object();
    // The whole catalogue goes out in one reply; params are not looked at.
    result.add("tools", mcp_tool_catalogue());
    reply.add("result", std::move(result));
  } else if (method == "tools/call") {
    // May block for as long as the application takes to answer, up to receive_limit for each wait.
    reply.add("result", call_result(session, params));
  } else {
    // The reply carries "error" in place of "result", never both.
    Value error = Value::object();
    error.add("code", Value::i64(-32601));
    error.add("message", Value::string("method not found: " + method));
    reply.add("error", std::move(error));
  }
  return reply;
}

}  // namespace qf::app
