// The tool-server input loop: JSON-RPC messages, one per line, on standard
// input; replies, one per line, on standard output.
//
// Runs on the calling thread alone; no logger, window or runtime is needed.
#pragma once

#include <functional>
#include <optional>

#include "core/json/json.h"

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

// The answer for every request until the tool handler is built: the
// "method not found" error for requests with an "id", nothing otherwise.
std::optional<json::Value> answer_method_not_found(const json::Value& message);

}  // namespace qf::app
