// One tool call carried to the running application's control channel, and
// its reply turned into a tool result.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "app/control/control.h"
#include "app/control/operations.h"
#include "app/image/image.h"
#include "app/mcp/mcp.h"
#include "app/platform/fd.h"
#include "app/platform/paths.h"
#include "app/runtime/timings.h"
#include "app/storage/atomic_file.h"
#include "app/storage/file_read.h"
#include "core/crypto/encoding.h"
#include "core/text/unicode.h"

namespace qf::app {
namespace {

using json::Value;

struct LabelRow {
  std::string_view part;
  std::string_view label;
};

// Tried in this order: "openai-codex" is Codex, not ChatGPT.
constexpr std::array<LabelRow, 10> kLabels{{
    {"claude-code", "Claude Code"},
    {"claude code", "Claude Code"},
    {"claude-ai", "Claude Desktop"},
    {"gemini", "Gemini CLI"},
    {"codex", "Codex"},
    {"cursor", "Cursor"},
    {"chatgpt", "ChatGPT"},
    {"openai", "ChatGPT"},
    {"windsurf", "Windsurf"},
    {"vscode", "VS Code"},
}};

// "control.json" is a few dozen bytes; anything much larger is not ours.
constexpr std::uint64_t kMaxControlInfoBytes = 64 * 1024;

// The port and token of the running application, or none.
std::optional<control::ControlInfo> read_control_info(const BridgeOptions& options) {
  if (!options.data_folder) return std::nullopt;
  auto folder = options.data_folder();
  if (!folder) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (!storage::append_file_bytes(*folder / control::kControlInfoFile, kMaxControlInfoBytes, bytes)) {
    return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const Value* port = parsed->find("port");
  const Value* token = parsed->find("token");
  if (!port || !port->is_u64() || !token || !token->is_string()) return std::nullopt;
  return control::ControlInfo{static_cast<std::uint16_t>(port->as_u64() & 0xFFFF), token->as_string()};
}

// A connected socket to 127.0.0.1:port within `limit`, or none.
platform::Fd connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.open()) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return {};
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) continue;  // the loop's clock decides when time is up
        return {};
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
      break;
    }
  }
  // Blocking from here on; the receive limit bounds every wait for data.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return fd;
}

void set_receive_limit(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // a failure only loses the limit
}

// Sends all of `bytes`; the failure is the system's text.
Result<void, std::string> send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: an application that closed the connection gives EPIPE,
    // never a signal that would end the tool server.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected<std::string>{storage::os_error_text(errno)};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Bytes up to and including the first LF, or to the end of the stream.
Result<std::string, std::string> read_reply_line(int fd) {
  std::string line;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected<std::string>{storage::os_error_text(errno)};
    if (n == 0) break;
    const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    const auto lf = got.find('\n');
    line.append(got.substr(0, lf == std::string_view::npos ? got.size() : lf + 1));
    if (lf != std::string_view::npos) break;
    if (line.size() > kMaxControlReplyBytes) {
      return Unexpected<std::string>{"reply longer than " + std::to_string(kMaxControlReplyBytes) + " bytes"};
    }
  }
  if (!text::is_valid_utf8(line)) return Unexpected<std::string>{std::string("stream did not contain valid UTF-8")};
  return line;
}

// The Base64 of the image item for a received "png_base64", or none when it
// does not decode (or is larger than the decoders' pixel cap), or nothing
// here decodes pictures.
std::optional<std::string> image_item_data(const BridgeOptions& options, const std::string& base64) {
  if (!options.fit_picture) return std::nullopt;
  auto bytes = crypto::base64_decode(base64);
  if (!bytes) return std::nullopt;
  auto fitted = options.fit_picture(*bytes, kMaxToolImageSide);
  if (!fitted) return std::nullopt;
  if (fitted->size.width <= kMaxToolImageSide && fitted->size.height <= kMaxToolImageSide) return base64;
  auto png = image::encode_png(fitted->thumbnail);
  if (!png) return std::nullopt;
  return crypto::base64_encode(*png);
}

std::string pretty_sorted(const Value& v) {
  std::string out;
  json::Writer w(out, json::Writer::Style::kPretty);
  w.value(v, /*sort_keys=*/true);
  return out;
}

Value text_item(std::string text) {
  Value item = Value::object();
  item.add("type", Value::string("text"));
  item.add("text", Value::string(std::move(text)));
  return item;
}

// The tool result for a control result.
Value success_result(const BridgeOptions& options, Value result) {
  std::optional<std::string> image;
  if (result.is_object()) {
    auto& members = result.as_object();
    // Every member of that name goes, whatever its type; the first one is
    // the image, as a reader of the object sees it.
    std::optional<Value> removed;
    for (auto it = members.begin(); it != members.end();) {
      if (it->key == "png_base64") {
        if (!removed) removed = std::move(it->value);
        it = members.erase(it);
      } else {
        ++it;
      }
    }
    if (removed && removed->is_string()) image = image_item_data(options, removed->as_string());
  }
  Value content = Value::array();
  content.push(text_item(pretty_sorted(result)));
  if (image) {
    Value item = Value::object();
    item.add("type", Value::string("image"));
    item.add("data", Value::string(std::move(*image)));
    item.add("mimeType", Value::string("image/png"));
    content.push(std::move(item));
  }
  Value out = Value::object();
  out.add("content", std::move(content));
  // Only an object: clients validate "structuredContent" as a record and
  // reject the whole result when it is null or an array; the text item
  // carries those results all the same.
  if (result.is_object()) out.add("structuredContent", std::move(result));
  out.add("isError", Value::boolean(false));
  return out;
}

// A relative path made absolute against the current folder, lexically: the
// file need not exist. Unchanged when the current folder cannot be read.
void make_absolute(Value& v) {
  if (!v.is_string() || v.as_string().empty()) return;
  std::error_code ec;
  const auto full = std::filesystem::absolute(std::filesystem::path(v.as_string()), ec);
  if (ec) return;
  v = Value::string(text::to_valid_utf8(full.lexically_normal().string()));
}

void complete_arguments(Value& arguments, const std::string& author) {
  auto& members = arguments.as_object();
  std::erase_if(members, [](const json::Member& m) { return m.key == "author"; });
  arguments.add("author", Value::string(author));
  for (auto& m : members) {
    if (m.key == "image_path" || m.key == "file_path") make_absolute(m.value);
  }
}

}  // namespace

std::optional<std::string_view> mcp_tool_method(std::string_view tool) {
  for (const control::AgentOperation& operation : control::kAgentOperations) {
    if (operation.tool == tool) return operation.method;
  }
  return std::nullopt;
}

std::string mcp_client_label(std::string_view client_name) {
  const std::string lower = text::ascii_lower(client_name);
  for (const auto& row : kLabels) {
    if (lower.find(row.part) != std::string::npos) return std::string(row.label);
  }
  if (client_name.empty()) return "ИИ-агент";
  return text::first_chars(client_name, 40);
}

json::Value tool_error_result(std::string_view message) {
  Value content = Value::array();
  content.push(text_item(std::string(message)));
  Value out = Value::object();
  out.add("content", std::move(content));
  out.add("isError", Value::boolean(true));
  return out;
}

json::Value call_mcp_tool(const McpSession& session, std::string_view name, json::Value arguments) {
  const auto method = mcp_tool_method(name);
  if (!method) return tool_error_result("unknown tool " + std::string(name));
  if (!arguments.is_object()) arguments = Value::object();
  const auto& label = session.client_label_slot.get();
  complete_arguments(arguments, label ? *label : mcp_client_label(""));

  const auto info = read_control_info(session.bridge);
  if (!info) return tool_error_result(kAppNotRunningText);
  platform::Fd fd = connect_loopback(info->port, session.bridge.connect_limit);
  if (!fd.open()) return tool_error_result(kAppNotRunningText);
  set_receive_limit(fd.get(), session.bridge.receive_limit);

  Value request = Value::object();
  request.add("method", Value::string(std::string(*method)));
  request.add("params", std::move(arguments));
  request.add("token", Value::string(info->token));
  std::string line = json::to_compact_sorted(request);
  line += '\n';
  if (auto sent = send_all(fd.get(), line); !sent) return tool_error_result(sent.error());

  auto reply_line = read_reply_line(fd.get());
  fd.reset();
  if (!reply_line) return tool_error_result("Quillfern не ответил: " + reply_line.error());
  auto reply = json::parse(*reply_line);
  if (!reply) return tool_error_result("bad reply: " + reply.error().display());
  const Value* ok = reply->find("ok");
  if (!ok || !ok->is_bool() || !ok->as_bool()) {
    const Value* error = reply->find("error");
    return tool_error_result(error && error->is_string() ? error->as_string() : std::string("error"));
  }
  const Value* result = reply->find("result");
  return success_result(session.bridge, result ? *result : Value());
}

}  // namespace qf::app
