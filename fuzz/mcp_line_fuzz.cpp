// libFuzzer target for the tool server's line loop: the input is what an AI
// client writes on standard input, handed to the loop through a socket that
// keeps the fuzzer's chunk boundaries (so lines are cut at those points), and
// answered by the real message handler (its tool calls find no application
// and fail at once). Properties beyond "no crash, no sanitizer report":
//  - the output is the same whether the input comes in one piece or cut;
//  - every output line is one JSON-RPC 2.0 reply object.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/mcp.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qf;
using qf::fuzz::check;

// Runs the loop over `input` sent in the given pieces; answers its output.
std::string serve(const std::string& input, const std::vector<std::size_t>& cuts) {
  int pair[2];
  check(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) == 0, "socketpair");
  for (std::string_view piece : qf::fuzz::pieces(input, cuts)) {
    check(::write(pair[1], piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()), "write a piece");
  }
  ::shutdown(pair[1], SHUT_WR);

  const int out = ::memfd_create("mcp-out", 0);
  check(out >= 0, "memfd_create");
  app::McpSession session{.bridge = {.data_folder = []() -> Result<std::filesystem::path> {
                                       return Error::not_found("no data folder");
                                     }}};
  app::serve_mcp_stdio(pair[0], out, [&](const json::Value& message) {
    return app::handle_mcp_request(session, message);
  });
  std::string written(static_cast<std::size_t>(::lseek(out, 0, SEEK_CUR)), '\0');
  check(::pread(out, written.data(), written.size(), 0) == static_cast<ssize_t>(written.size()), "read output");
  ::close(out);
  ::close(pair[0]);
  ::close(pair[1]);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<std::size_t> cuts = qf::fuzz::take_cuts(in);
  const std::string input = in.ConsumeRemainingBytesAsString();

  const std::string whole = serve(input, {});
  check(serve(input, cuts) == whole, "the output does not depend on how the input is cut");

  std::string_view rest = whole;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    check(lf != std::string_view::npos, "every reply ends with a line feed");
    auto reply = json::parse(rest.substr(0, lf));
    check(reply.has_value() && reply->is_object(), "a reply is a JSON object");
    const json::Value* version = reply->find("jsonrpc");
    check(version != nullptr && version->is_string() && version->as_string() == "2.0", "a JSON-RPC 2.0 reply");
    rest.remove_prefix(lf + 1);
  }
  return 0;
}
