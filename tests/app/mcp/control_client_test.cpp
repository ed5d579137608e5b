// The tool call bridge against a fake control server: the request it sends,
// the ways the application can be missing, the replies it turns into tool
// results, and the image step.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/mcp/mcp.h"
#include "core/crypto/encoding.h"
#include "support/decoder_program.h"
#include "support/files.h"
#include "support/image_bytes.h"
#include "support/json_text.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using app::McpSession;
using json::Value;

// A control server for one connection: reads one line, then answers with
// the scripted bytes, closes without a word, or stays silent until the
// client goes away.
class FakeControl {
 public:
  enum class Mode { kReply, kClose, kSilent };

  // Listens on a loopback port chosen by the kernel, since addr leaves the port at 0;
  // getsockname() writes the chosen one back. Listening starts before the constructor returns, so
  // a client may connect at once and wait in the backlog until the thread accepts it.
  explicit FakeControl(std::string reply, Mode mode = Mode::kReply) : reply_(std::move(reply)), mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket and port_ are ready, because serve() uses the members from the
    // other thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the listening socket is closed, since serve() may still be using
  // it. Setting stop_ ends a running wait within about one 10 ms poll step.
  ~FakeControl() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  // The line the bridge sent (LF included); valid once the call returned.
  std::string received() {
    // serve() stores the line on its own thread, and does so before it answers or closes. A call
    // that has returned with a reply therefore finds it here.
    std::lock_guard lock(mu_);
    return received_;
  }
  int connections() const { return connections_.load(); }

 private:
  // Waits up to 10 s (in short steps, so the destructor is not held up).
  bool wait_readable(int fd) {
    for (int i = 0; i < 1000 && !stop_; ++i) {
      // A peer that has closed also counts as ready; the recv() that follows then returns 0 and
      // ends the caller's loop.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }

  void serve() {
    // Ends without a connection if the object is destroyed first, as happens to the server that
    // only lends its port number in MissingOrStaleApplicationIsNotRunning.
    if (!wait_readable(listen_fd_)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++connections_;
    std::string line;
    char buf[4096];
    // A request may arrive in several pieces, so bytes are gathered up to the first LF, the end of
    // the stream or a timeout.
    while (line.find('\n') == std::string::npos && wait_readable(fd)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      received_ = line;
    }
    if (mode_ == Mode::kReply) {
      std::size_t done = 0;
      // send() may accept only part of a long reply, such as a picture, so the rest goes out in
      // further rounds.
      while (done < reply_.size()) {
        // MSG_NOSIGNAL turns a client that has gone into an error return; otherwise SIGPIPE could
        // end the test program.
        const ssize_t n = ::send(fd, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    } else if (mode_ == Mode::kSilent) {
      // Until the bridge gives up and closes its end.
      while (wait_readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(fd);
  }

  std::string reply_;
  Mode mode_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

// Gives each test a fresh session with a temporary data folder, so the bridge reads the port and
// token the test wrote there and not those of an installed application.
class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    session.bridge.data_folder = [this] {
      // Counts the lookups, so a test can show that a call did not get as far as the data folder.
      ++folder_reads;
      return Result<std::filesystem::path>(data.path());
    };
    session.bridge.connect_limit = 2s;
    session.bridge.receive_limit = 10s;
    session.bridge.fit_picture = app::decoder_fit_picture(test::built_decoder_program());
  }

  // Writes the file through which the bridge learns where to connect and which token to send. It
  // has to run before call(), and again for each new FakeControl, because the port changes.
  void point_at(std::uint16_t port, std::string_view token = "tok") {
    data.write("control.json", R"({"port":)" + std::to_string(port) + R"(,"token":")" + std::string(token) + "\"}");
  }

  // Returns the whole tool result as compact text with sorted keys, so one string comparison
  // covers all of its members.
  std::string call(std::string_view tool, std::string_view arguments) {
    return json::to_compact_sorted(app::call_mcp_tool(session, tool, parse_json(arguments)));
  }

  static std::string error_result(std::string_view text) {
    return json::to_compact_sorted(app::tool_error_result(text));
  }

  TempFolder data;
  McpSession session;
  int folder_reads = 0;
};

TEST_F(Bridge, RequestCarriesTheMethodTheLabelAndAbsolutePaths) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string tool;
    std::string arguments;
    std::string params;  // as sent, compact with sorted keys
    const char* why;
  };
  // The bridge sets the author itself, and arguments that are not an object become an object with
  // the author alone. For a/./b/../c.txt the single dot goes, b and the double dot cancel out, and
  // the current folder comes in front, which gives cwd/a/c.txt.
  const Case cases[] = {
      {"marlicot_status", "null", R"({"author":"ИИ-агент"})", "null arguments: only the author"},
      {"marlicot_groups", "[1,2]", R"({"author":"ИИ-агент"})", "an array: only the author"},
      {"marlicot_paste", "5", R"({"author":"ИИ-агент"})", "a number: only the author"},
      {"marlicot_chat_send", R"({"author":"X","text":"hi","author":"Y"})", R"({"author":"ИИ-агент","text":"hi"})",
       "every author the client sent is replaced"},
      {"marlicot_copy", R"({"image_path":"pic.png"})", R"({"author":"ИИ-агент","image_path":")" + cwd + R"(/pic.png"})",
       "a relative path gains the current folder"},
      {"marlicot_send", R"({"file_path":"a/./b/../c.txt"})",
       R"({"author":"ИИ-агент","file_path":")" + cwd + R"(/a/c.txt"})", "dots are folded without looking at files"},
      {"marlicot_chat_send", R"({"file_path":"/x/../y"})", R"({"author":"ИИ-агент","file_path":"/y"})",
       "an absolute path is only normalised"},
      {"marlicot_chat_send", R"({"file_path":""})", R"({"author":"ИИ-агент","file_path":""})", "empty stays"},
      {"marlicot_copy", R"({"image_path":5,"text":"a/b"})", R"({"author":"ИИ-агент","image_path":5,"text":"a/b"})",
       "a number stays; other members are not paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The server handles one connection only, so each case needs its own.
    FakeControl fake(R"({"ok":true,"result":1})" "\n");
    point_at(fake.port());
    call(c.tool, c.arguments);
    const auto method = app::mcp_tool_method(c.tool);
    ASSERT_TRUE(method);
    // Keys go out sorted, with method before params before token, and the LF marks the end of the
    // request.
    EXPECT_EQ(fake.received(),
              R"({"method":")" + std::string(*method) + R"(","params":)" + c.params + R"(,"token":"tok"})" "\n");
  }

  // Once "initialize" has fixed the label, calls carry it.
  session.client_label_slot.set("Codex");
  FakeControl fake(R"({"ok":true})" "\n");
  point_at(fake.port());
  call("marlicot_receive", R"({"author":"me"})");
  EXPECT_EQ(fake.received(), R"({"method":"receive","params":{"author":"Codex"},"token":"tok"})" "\n");
}

TEST_F(Bridge, UnknownToolsReadNothingAndConnectNowhere) {
  FakeControl fake(R"({"ok":true})" "\n");
  point_at(fake.port());
  // Tool names have to match in full and in case: marlicot_Status differs by one capital, and
  // status lacks the prefix.
  for (const std::string name : {"marlicot_Status", "marlicot_chat", "", "status"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, "{}"), error_result("unknown tool " + name));
  }
  // The port is known only from control.json in that folder, so a count of 0 also means that there
  // was nowhere to connect to.
  EXPECT_EQ(folder_reads, 0);
  // The positive signal: a real call reaches the same server.
  call("marlicot_status", "{}");
  // The count is raised before the reply is sent, so it is settled once the call has returned.
  EXPECT_EQ(fake.connections(), 1);
}

TEST_F(Bridge, MissingOrStaleApplicationIsNotRunning) {
  std::uint16_t closed_port = 0;
  {
    // Destroying the object at the end of the block closes the socket and leaves a valid port
    // number with no listener. The last case needs that, so that it fails at the connection and
    // not at reading the file.
    FakeControl gone("");  // a port that was listening a moment ago
    closed_port = gone.port();
  }
  struct Case {
    std::optional<std::string> file;  // none: no "control.json"
    const char* why;
  };
  const std::string closed = std::to_string(closed_port);
  // The port has to be a whole, non-negative number and the token a string, in a file that is
  // UTF-8 and JSON. The closed port stands in the other cases too, and the answer is the same for
  // a damaged file, a stale one and none at all.
  const Case cases[] = {
      {std::nullopt, "no file"},
      {R"({"port":")" + closed + R"(","token":"tok"})", "port as a string"},
      {R"({"port":)" + closed + "}", "no token"},
      {R"({"port":)" + closed + R"(,"token":5})", "token not a string"},
      {R"({"port":-1,"token":"tok"})", "negative port"},
      {R"({"port":)" + closed + R"(.0,"token":"tok"})", "port with a fraction"},
      {"{\"port\":" + closed + ",\"token\":\"\xff\"}", "not UTF-8"},
      {"{\"port\":", "not JSON"},
      {R"({"port":)" + closed + R"(,"token":"tok"})", "nothing listens on the port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Removing the file first keeps the cases independent of their order; remove() does not treat
    // a missing file as an error.
    std::filesystem::remove(data / "control.json");
    if (c.file) data.write("control.json", *c.file);
    EXPECT_EQ(call("marlicot_status", "{}"), error_result(app::kAppNotRunningText));
  }
  // No data folder at all.
  session.bridge.data_folder = [] { return Result<std::filesystem::path>(Error::not_found("no home")); };
  EXPECT_EQ(call("marlicot_status", "{}"), error_result(app::kAppNotRunningText));
}

TEST_F(Bridge, RepliesBecomeToolResults) {
  struct Case {
    std::string reply;
    FakeControl::Mode mode;
    std::string result;  // the whole tool result, compact with sorted keys; or a prefix ending in "…"
    const char* why;
  };
  // Only an object result gets structuredContent. ok has to be the JSON value true, so the text
  // "true" counts as failure. A failure carries the reply's error if that is a string, even an
  // empty one, and otherwise the word error. The end of the stream closes a reply as well as an LF
  // does. In the last case the receive limit runs out, which Linux reports as error 11.
  const Case cases[] = {
      {R"({"ok":true,"result":{"b":[1,{"c":null}],"a":"é"}})" "\n", FakeControl::Mode::kReply,
       R"({"content":[{"text":"{\n  \"a\": \"é\",\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ]\n}","type":"text"}],"isError":false,"structuredContent":{"a":"é","b":[1,{"c":null}]}})",
       "an object: pretty text with sorted keys, and structured content"},
      {R"({"ok":true})", FakeControl::Mode::kReply,
       R"({"content":[{"text":"null","type":"text"}],"isError":false})",
       "no result (and no final LF): null, and no structured content a client would reject"},
      {R"({"ok":true,"result":[1]})" "\n", FakeControl::Mode::kReply,
       R"({"content":[{"text":"[\n  1\n]","type":"text"}],"isError":false})", "an array is no structured content"},
      {R"({"ok":false})" "\n", FakeControl::Mode::kReply, error_result("error"), "failure without a text"},
      {R"({"error":"","ok":false})" "\n", FakeControl::Mode::kReply, error_result(""), "an empty text stays empty"},
      {R"({"error":"нет","ok":false})" "\n", FakeControl::Mode::kReply, error_result("нет"), "the app's text"},
      {R"({"error":5,"ok":"true"})" "\n", FakeControl::Mode::kReply, error_result("error"), "ok must be true itself"},
      {"[1]\n", FakeControl::Mode::kReply, error_result("error"), "a reply that is no object"},
      {"hello\n", FakeControl::Mode::kReply, error_result("bad reply: expected value at line 1 column 1"),
       "not JSON"},
      {"", FakeControl::Mode::kClose, error_result("bad reply: EOF while parsing a value at line 1 column 0"),
       "closed without a reply"},
      {"\"\xff\"\n", FakeControl::Mode::kReply,
       error_result("Quillfern не ответил: stream did not contain valid UTF-8"), "not UTF-8"},
      {"", FakeControl::Mode::kSilent,
       error_result("Quillfern не ответил: Resource temporarily unavailable (os error 11)"),
       "no answer within the receive limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A short limit only where no answer comes; where one comes, a limit no
    // loaded machine outlasts, so the wait cannot stand in for the answer.
    session.bridge.receive_limit = c.mode == FakeControl::Mode::kSilent ? 300ms : 120s;
    FakeControl fake(c.reply, c.mode);
    point_at(fake.port());
    EXPECT_EQ(call("marlicot_status", "{}"), c.result);
  }
}

// Only the first line counts; what follows it is never read as part of it.
TEST_F(Bridge, OnlyTheFirstLineIsTheReply) {
  // Were the second line parsed together with the first, the JSON would be invalid; were it taken
  // in place of the first, the result would be an error.
  FakeControl fake(R"({"ok":true,"result":1})" "\n" R"({"ok":false})" "\n");
  point_at(fake.port());
  EXPECT_EQ(call("marlicot_status", "{}"), R"({"content":[{"text":"1","type":"text"}],"isError":false})");
}

// Makes a PNG of the given size as Base64. The pixel bytes follow i * 7 modulo 256, so the picture
// is not one flat colour.
std::string png_base64(std::uint32_t w, std::uint32_t h) {
  app::image::Image picture{w, h, {}};
  picture.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return crypto::base64_encode(png_of(picture));
}

TEST_F(Bridge, ImagesAreSentWithinSixteenSixtyEight) {
  struct Case {
    std::string png_base64;  // as a JSON value
    std::optional<app::image::ImageSize> size;  // of the image item; none: no item
    bool unchanged;          // the received Base64 passed on as it is
    const char* why;
  };
  const std::string square = png_base64(1568, 1568);
  // The longer side is brought down to 1568 and the proportions are kept. 3000 x 1000 gives 1000 *
  // 1568 / 3000 = 522.67, rounded to 523; 1569 x 10 gives 9.99, rounded to 10.
  const Case cases[] = {
      {"\"%%%\"", std::nullopt, false, "not Base64: no image"},
      {"5", std::nullopt, false, "not a text: no image"},
      {"\"" + crypto::base64_encode(png_head(60000, 60000)) + "\"", std::nullopt, false,
       "a header past the pixel cap is never decoded"},
      {"\"" + square + "\"", app::image::ImageSize{1568, 1568}, true, "at the bound: passed unchanged"},
      {"\"" + png_base64(3000, 1000) + "\"", app::image::ImageSize{1568, 523}, false, "wide: scaled to fit"},
      {"\"" + png_base64(1569, 10) + "\"", app::image::ImageSize{1568, 10}, false, "one pixel over: scaled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeControl fake(R"({"ok":true,"result":{"path":"x","png_base64":)" + c.png_base64 + "}}\n");
    point_at(fake.port());
    const Value result = app::call_mcp_tool(session, "marlicot_paste", Value::object());
    // The member is gone from the text and the structured content alike.
    EXPECT_EQ(json::to_compact(*result.find("structuredContent")), R"({"path":"x"})");
    const auto& content = result.find("content")->as_array();
    EXPECT_EQ(content[0].find("text")->as_string(), "{\n  \"path\": \"x\"\n}");
    // A picture that cannot be used is dropped without failing the call: the text item goes out
    // alone.
    if (!c.size) {
      EXPECT_EQ(content.size(), 1u);
      continue;
    }
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[1].find("type")->as_string(), "image");
    EXPECT_EQ(content[1].find("mimeType")->as_string(), "image/png");
    const std::string& data = content[1].find("data")->as_string();
    if (c.unchanged) {
      // substr() takes off the JSON quotes. Identical text shows that a picture within the bound
      // is not encoded again.
      EXPECT_EQ(data, c.png_base64.substr(1, c.png_base64.size() - 2));
    }
    auto bytes = crypto::base64_decode(data);
    ASSERT_TRUE(bytes);
    auto size = app::image::read_png_header(*bytes);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, *c.size);
  }
}

TEST(McpClientLabel, KnownClientsAndOthers) {
  struct Case {
    std::string name;
    std::string label;
  };
  // Matching ignores case and looks for known names inside the text, in a fixed order:
  // openai-codex contains both codex and openai, and Codex wins. Unknown names are cut to 40
  // characters, so the Cyrillic word and its space, 6 characters, leave room for 34 more. An empty
  // name gives the default author seen in the requests above.
  const Case cases[] = {
      {"Claude-Code", "Claude Code"},
      {"claude code", "Claude Code"},
      {"claude-ai", "Claude Desktop"},
      {"gemini-cli-mcp-client", "Gemini CLI"},
      {"openai-codex", "Codex"},  // before "openai"
      {"Cursor VSCode", "Cursor"},  // before "vscode"
      {"ChatGPT", "ChatGPT"},
      {"OpenAI-mcp", "ChatGPT"},
      {"Windsurf", "Windsurf"},
      {"Visual Studio Code (vscode)", "VS Code"},
      {"My Agent", "My Agent"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"Агент " + std::string(45, 'b'), "Агент " + std::string(34, 'b')},  // characters, not bytes
      {"", "ИИ-агент"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::mcp_client_label(c.name), c.label);
  }
}

}  // namespace
}  // namespace qf::test
