// The tool server: started with "--mcp", the executable speaks the Model
// Context Protocol (JSON-RPC 2.0, one message per line) on standard input and
// output for an AI client that started it, and carries every tool call to the
// running application's control channel.
//
// - serve_mcp_stdio: the line loop (parse errors, batches, one reply a line).
// - handle_mcp_request: one message: "ping", "initialize", "tools/list",
//   "tools/call"; -32601 for any other method; nothing for notifications and
//   values that are not objects.
// - call_mcp_tool: one tool call: the tool's control method, "author" set to
//   the client's label, file paths made absolute, "control.json" read afresh
//   from the data folder, one request on a fresh TCP connection to
//   127.0.0.1, and the reply turned into a tool result (an image in the
//   result's "png_base64" becomes an image item, scaled to fit 1568 × 1568).
// - mcp_tool_catalogue: the tools "tools/list" describes.
//
// Thread safety: the mode runs on one thread. McpSession is used by that
// thread alone; the free functions without a session are pure.
//
// Errors: none cross this face. Tool failures are tool results with
// "isError": true and the failure's text; the only JSON-RPC errors are the
// loop's -32700 and the handler's -32601.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/image/image.h"
#include "core/json/json.h"
#include "core/result.h"

namespace qf::app {

// Answers one message: the complete reply object, or none (notifications and
// values that are not requests). May block.
using McpHandler = std::function<std::optional<json::Value>(const json::Value& message)>;

// Lines longer than this end the loop as a read failure would: no request of
// a tool server comes near it, and it bounds the memory a caller can make us
// hold.
inline constexpr size_t kMaxMcpLineBytes = 64u << 20;

// Reads lines from `in_fd` until end of input, a read failure, a line that is
// not valid UTF-8 or an oversized line, and writes replies to `out_fd`. Blank
// lines (Unicode white space only) are skipped; a line that does not parse
// gets the -32700 reply; an array is a batch whose replies are written, one
// line each, after the whole batch was handled. Write failures are ignored.
void serve_mcp_stdio(int in_fd, int out_fd, const McpHandler& handler);

// ---------------------------------------------------------------------------
// Messages

// The protocol revision answered when the client names none.
inline constexpr std::string_view kMcpDefaultProtocolVersion = "2025-06-18";

// The label of the AI client, set once: the first "initialize" of the
// process fixes it, later ones change nothing.
class ClientLabelSlot {
 public:
  // Stores `label` when the slot is empty; otherwise does nothing.
  void set(std::string label) {
    if (!label_) label_ = std::move(label);
  }
  const std::optional<std::string>& get() const { return label_; }

 private:
  std::optional<std::string> label_;
};

// Where and how call_mcp_tool reaches the running application.
struct BridgeOptions {
  // The application's data folder, asked again for every call; the product
  // uses the same function as the application (platform::data_folder).
  std::function<Result<std::filesystem::path>()> data_folder;
  // Time allowed to connect, and for each wait for bytes of the reply.
  std::chrono::milliseconds connect_limit{2'000};
  std::chrono::milliseconds receive_limit{330'000};
  // A picture of a reply (another program's, or another device's, bytes),
  // decoded where a fault reaches nothing: its size and its thumbnail
  // fitted into `side`. Empty: a reply's picture is not passed on.
  struct Fitted {
    image::ImageSize size;
    image::Image thumbnail;
  };
  using FitPicture = std::function<Result<Fitted>(image::ByteView picture, std::uint32_t side)>;
  FitPicture fit_picture;
};

// fit_picture by the decoder program `program`, run for each picture
// (pictures::decode_picture_alone).
BridgeOptions::FitPicture decoder_fit_picture(std::string program);

// The product's options: platform::data_folder, the Timings table, and the
// picture decoder beside this program.
BridgeOptions product_bridge_options();

// What one tool-server process keeps between messages.
struct McpSession {
  BridgeOptions bridge;
  ClientLabelSlot client_label_slot;
};

// The reply to one message, or none.
std::optional<json::Value> handle_mcp_request(McpSession& session, const json::Value& message);

// ---------------------------------------------------------------------------
// Tool calls

// A control reply line longer than this fails the call: more than any
// result of the application (an image is at most a few tens of MiB) and a
// bound on what a process on the port can make us hold.
inline constexpr std::size_t kMaxControlReplyBytes = 256u << 20;

// Images larger than this on either side are scaled down to fit.
inline constexpr std::uint32_t kMaxToolImageSide = 1568;

// The text of every failure to find or reach the application.
inline constexpr std::string_view kAppNotRunningText =
    "Quillfern не запущен на этом компьютере. Попросите пользователя открыть приложение Quillfern. "
    "(Quillfern app is not running.)";

// The tool result for one "tools/call": the tool's control method run by the
// application, or an error result. Blocks while connecting (connect_limit)
// and while the application answers (receive_limit per wait).
json::Value call_mcp_tool(const McpSession& session, std::string_view name, json::Value arguments);

// The control method a tool is served by, or none for a name that is no
// tool (exact match, letter case included).
std::optional<std::string_view> mcp_tool_method(std::string_view tool);

// The name chats show for an AI client: a known product's label found in
// the lower-cased name, else the name's first 40 characters, else "ИИ-агент".
std::string mcp_client_label(std::string_view client_name);

// {"content":[{"text":message,"type":"text"}],"isError":true}.
json::Value tool_error_result(std::string_view message);

// ---------------------------------------------------------------------------
// Catalogue and setup texts

// The tool descriptors, in catalogue order; the same on every call.
json::Value mcp_tool_catalogue();

// The texts that add this executable ("exe", the full path) to AI tools as
// the tool server "quillfern": {"exe":…,"snippets":[{"id","agent","how",
// "code"}…]} as compact JSON, keys in that order.
std::string agent_setup_json(std::string_view exe);

// The full path of the running executable as UTF-8 (U+FFFD for bytes that
// are not), or empty when the system cannot tell.
std::string running_executable_path();

}  // namespace qf::app
