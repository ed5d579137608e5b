// The line protocol of the control channel over real TCP on 127.0.0.1, with
// a scripted dispatcher behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "control_client.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/run_coroutine.h"
#include "support/scripted_stream.h"

namespace qf::test {
namespace {

using app::control::start_control_listener;

class ControlConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture = std::make_unique<LogCapture>("control");
    // A grace period no shutdown here should need: only a task that ignores
    // the cancellation would wait it out.
    device.app_runtime = std::make_unique<app::Runtime>(app::RuntimeOptions{1, 1, 30s});
    device.options.control_port = 0;
    auto started =
        device.app_runtime->block_on(start_control_listener(device.handle(), scripted_dispatcher(log), line_budget));
    ASSERT_TRUE(started) << started.error().detail();
    info = read_control_info(device.folder.path());
    ASSERT_NE(info.port, 0);
    ASSERT_EQ(info.token.size(), 64u);
  }

  std::string req(std::string_view method, std::string_view extra = {}) { return request_line(info.token, method, extra); }

  TestRuntime runtime;
  TestDevice device{runtime, "11111111-1111-4111-8111-111111111111", "A"};
  std::shared_ptr<DispatchLog> log = std::make_shared<DispatchLog>();
  // The listener's budget of line bytes; none: its own.
  std::shared_ptr<app::control::ControlLineBudget> line_budget;
  app::control::ControlInfo info;
  std::unique_ptr<LogCapture> log_capture;
};

std::string ok(std::string_view result_json) { return R"({"ok":true,"result":)" + std::string(result_json) + "}\n"; }
std::string err(std::string_view text) {
  std::string line = R"({"error":)";
  json::append_string(line, text);
  return line + R"(,"ok":false})" + "\n";
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An expected reply: the whole line, or only its start.
struct Reply {
  std::string text;
  bool prefix = false;
};
Reply exact(std::string s) { return {std::move(s), false}; }
Reply starts(std::string s) { return {std::move(s), true}; }

TEST_F(ControlConnection, LineProtocolCases) {
  const std::string T = info.token;
  const std::string bad_request = R"({"error":"bad request: )";
  struct Case {
    const char* why;
    std::vector<std::string> chunks;  // sent with a pause between them
    bool shut_write;                  // then end our sending direction
    std::vector<Reply> replies;
    bool ends;  // the server closes after the replies (else a probe is answered)
    std::size_t dispatched;  // requests that reached the dispatcher
  };
  const std::vector<Case> cases = {
      {"two requests in one packet are answered in order",
       {req("a") + req("b")}, false, {exact(ok(R"({"method":"a"})")), exact(ok(R"({"method":"b"})"))}, false, 2},
      {"a slow first request still answers first",
       {req("slow:150") + req("b")}, false,
       {exact(ok(R"({"method":"slow:150"})")), exact(ok(R"({"method":"b"})"))}, false, 2},
      {"a request split over packets is answered once its LF arrives",
       {req("a").substr(0, 7), req("a").substr(7, 20), req("a").substr(27)}, false,
       {exact(ok(R"({"method":"a"})"))}, false, 1},
      {"CRLF ends a line like LF", {req("a").insert(req("a").size() - 1, "\r")}, false,
       {exact(ok(R"({"method":"a"})"))}, false, 1},
      {"a CR inside the line stays part of it (a raw control character in a string)",
       {R"({"token":")" + T + "\",\"method\":\"a\rb\"}\n"}, false, {starts(bad_request)}, false, 0},
      {"an empty line is a bad request and the connection stays open", {"\n"}, false, {starts(bad_request)}, false, 0},
      {"a blank line is a bad request", {" \t \r\n"}, false, {starts(bad_request)}, false, 0},
      {"a last line without LF is answered when the client ends its side",
       {req("a").substr(0, req("a").size() - 1)}, true, {exact(ok(R"({"method":"a"})"))}, true, 1},
      {"no params reach the dispatcher as none", {req("p")}, false, {exact(ok(R"({"method":"p"})"))}, false, 1},
      {"params null reach the dispatcher as none", {req("p", R"(,"params":null)")}, false,
       {exact(ok(R"({"method":"p"})"))}, false, 1},
      {"params are passed on as sent, keys written sorted", {req("p", R"(,"params":{"z":1,"a":"é"})")}, false,
       {exact(ok(R"({"method":"p","params":{"a":"é","z":1}})"))}, false, 1},
      {"extra members are ignored", {req("a", R"(,"id":7,"extra":{"x":[1,2]})")}, false,
       {exact(ok(R"({"method":"a"})"))}, false, 1},
      {"a failing method answers its text", {req("fail")}, false, {exact(err("boom"))}, false, 1},
      {"a missing token is a bad request, not a bad token", {R"({"method":"a"})" "\n"}, false,
       {exact(err("bad request: missing field `token`"))}, false, 0},
      {"a token given as a number is a bad request", {R"({"token":5,"method":"a"})" "\n"}, false,
       {starts(bad_request + "invalid type: integer `5`")}, false, 0},
      {"a missing method is a bad request", {R"({"token":")" + T + "\"}\n"}, false,
       {exact(err("bad request: missing field `method`"))}, false, 0},
      {"a token given twice is a bad request", {R"({"token":")" + T + R"(","token":")" + T + R"(","method":"a"})" "\n"},
       false, {starts(bad_request + "duplicate field `token`")}, false, 0},
      {"an array is not a request", {"[\"" + T + "\",\"a\"]\n"}, false, {starts(bad_request)}, false, 0},
      {"text after the object is a bad request", {req("a").insert(req("a").size() - 1, " x")}, false,
       {starts(bad_request)}, false, 0},
      {"a wrong token of the right length", {request_line(std::string(64, 'f'), "a")}, false,
       {exact(err("bad token"))}, false, 0},
      {"the token's first half", {request_line(T.substr(0, 32), "a")}, false, {exact(err("bad token"))}, false, 0},
      {"the token with one more digit", {request_line(T + "0", "a")}, false, {exact(err("bad token"))}, false, 0},
      {"an empty token", {request_line("", "a")}, false, {exact(err("bad token"))}, false, 0},
      {"a line that is not UTF-8 ends the connection without a reply",
       {req("a") + "\xff\xfe\n" + req("b")}, false, {exact(ok(R"({"method":"a"})"))}, true, 1},
      {"bad UTF-8 inside a JSON string ends the connection too",
       {R"({"token":")" + T + "\",\"method\":\"\xc3(\"}\n"}, false, {}, true, 0},
      // Lines that start like an HTTP request's head end the connection
      // unanswered; nothing that JSON allows does.
      {"an HTTP POST, its head and body in one packet, is closed unanswered",
       {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n" +
        req("a")},
       false, {}, true, 0},
      {"an HTTP GET with a longer path", {"GET /control?x=1 HTTP/1.1\r\n\r\n"}, false, {}, true, 0},
      {"a preflight", {"OPTIONS /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, false, {}, true, 0},
      {"a Host header as the first line", {"Host: 127.0.0.1:9\r\n\r\n"}, false, {}, true, 0},
      {"an HTTP head after an answered request", {req("a") + "PUT /x HTTP/1.1\r\n\r\n"}, false,
       {exact(ok(R"({"method":"a"})"))}, true, 1},
      {"an HTTP head split before its path is closed once the path starts", {"POST", " ", "/ HTTP/1.1\r\n"}, false,
       {}, true, 0},
      {"a JSON word alone is a bad request, not HTTP", {"true\n"}, false, {starts(bad_request)}, false, 0},
      {"a method word without a path is a bad request", {"GET\n", "GET x\n"}, false,
       {starts(bad_request), starts(bad_request)}, false, 0},
      {"a header name that only begins with Host is a bad request", {"Hostname: x\n"}, false, {starts(bad_request)},
       false, 0},
      {"a request may begin with white space", {" \t" + req("a")}, false, {exact(ok(R"({"method":"a"})"))}, false, 1},
      {"an HTTP head inside a JSON string is a method like any other",
       {req("GET / HTTP/1.1", R"(,"params":"Host: x")")}, false,
       {exact(ok(R"({"method":"GET / HTTP/1.1","params":"Host: x"})"))}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::size_t before = log->count();
    LineClient client(info.port);
    ASSERT_TRUE(client.connected());
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(30ms);
      ASSERT_TRUE(client.send(c.chunks[i]));
    }
    if (c.shut_write) client.shut_write();
    for (const auto& want : c.replies) {
      auto line = client.read_line();
      ASSERT_TRUE(line.has_value()) << "no reply";
      if (want.prefix) {
        EXPECT_EQ(line->rfind(want.text, 0), 0u) << *line;
        EXPECT_EQ(line->back(), '\n');
      } else {
        EXPECT_EQ(*line, want.text);
      }
    }
    if (c.ends) {
      EXPECT_TRUE(client.closed_by_server()) << "the connection should end here";
    } else {
      ASSERT_TRUE(client.send(req("probe")));
      EXPECT_EQ(client.read_line().value_or("none"), ok(R"({"method":"probe"})"));
    }
    EXPECT_EQ(log->count() - before, c.dispatched + (c.ends ? 0 : 1));
  }
}

TEST_F(ControlConnection, ConnectionsRunSideBySide) {
  LineClient slow(info.port);
  LineClient quick(info.port);
  // The slow method outlasts the whole test: an answer on the other
  // connection can only come while it still runs.
  ASSERT_TRUE(slow.send(req("slow:600000")));
  ASSERT_TRUE(eventually([&] { return log->count() == 1; })) << "the slow method is running";
  ASSERT_TRUE(quick.send(req("q")));
  EXPECT_EQ(quick.read_line(20s).value_or("none"), ok(R"({"method":"q"})"))
      << "one waiting method must hold up only its own connection";
}

TEST_F(ControlConnection, OverlongLineEndsTheConnection) {
  LineClient client(info.port);
  // The server may close while we are still sending; what counts is that no
  // reply comes and the connection ends.
  client.send(std::string(app::control::kMaxControlLineBytes + 1, ' '));
  // 64 MiB cross loopback first, which a busy machine takes its time over.
  bool timed_out = false;
  EXPECT_FALSE(client.read_line(2min, &timed_out).has_value());
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(log->count(), 0u);
}

// A method that throws (a bug) ends its own connection unanswered, and its
// place of the connection cap comes back: more such calls than the cap
// leave room for the next one.
TEST_F(ControlConnection, AMethodThatThrowsGivesItsPlaceBack) {
  for (std::size_t i = 0; i <= app::control::kMaxControlConnections; ++i) {
    LineClient client(info.port);
    ASSERT_TRUE(client.send(req("throw"))) << i;
    ASSERT_TRUE(client.closed_by_server(20s)) << i;
  }
  EXPECT_EQ(log->count(), app::control::kMaxControlConnections + 1) << "every call reached its method";
  LineClient next(info.port);
  ASSERT_TRUE(next.send(req("a")));
  EXPECT_EQ(next.read_line(20s).value_or("none"), ok(R"({"method":"a"})"));
}

TEST_F(ControlConnection, ShutdownEndsIdleAndBusyConnectionsPromptly) {
  LineClient idle(info.port);
  LineClient busy(info.port);
  ASSERT_TRUE(busy.send(req("slow:600000")));
  ASSERT_TRUE(idle.send(req("a")));
  ASSERT_TRUE(idle.read_line().has_value());
  ASSERT_TRUE(eventually([&] { return log->count() == 2; })) << "the slow method is running";

  LogCapture runtime_log("");
  device.app_runtime->shutdown();
  // Every task obeyed the cancellation rather than being stopped by force
  // at the end of the grace period.
  // The idle connection's reply was just written: the cancellation may
  // reach its task between two operations.
  EXPECT_FALSE(runtime_log.contains("warning", "work still running after the grace period"))
      << testing::PrintToString(runtime_log.lines());
  EXPECT_EQ(device.app_runtime->task_count(), 0u);
  EXPECT_TRUE(idle.closed_by_server(10s));
  EXPECT_TRUE(busy.closed_by_server(10s));
  LineClient late(info.port);
  EXPECT_FALSE(late.connected()) << "nothing may listen after shutdown";
}

}  // namespace
}  // namespace qf::test

namespace qf::test {
namespace {

// The reader's description carries the column where the line ran out, so a
// CR that is kept shows in the reply.
TEST_F(ControlConnection, OnlyTheCarriageReturnBeforeTheLineFeedIsDropped) {
  LineClient client(info.port);
  ASSERT_TRUE(client.send("{\n{\r\n{\r\r\n{\r"));
  client.shut_write();
  const std::string lf = client.read_line().value_or("none");
  const std::string crlf = client.read_line().value_or("none");
  const std::string cr_crlf = client.read_line().value_or("none");
  const std::string last_cr = client.read_line().value_or("none");
  EXPECT_EQ(lf.rfind(R"({"error":"bad request: )", 0), 0u) << lf;
  EXPECT_EQ(crlf, lf);
  EXPECT_NE(cr_crlf, lf) << "a second CR stays in the line";
  EXPECT_NE(last_cr, lf) << "a last line without LF is taken as it is";
  EXPECT_EQ(last_cr, cr_crlf);
  EXPECT_TRUE(client.closed_by_server());
}

}  // namespace
}  // namespace qf::test

namespace qf::test {
namespace {

using app::control::ControlConnectionEnd;
using app::control::serve_control_connection;

// A page's request is refused at its first line: the connection reads no
// more of it than it takes to tell, and so never holds its headers or body.
// Each input is given once a byte per read (what the stream gave up is then
// exactly what the connection asked for) and once all at once (the reads
// the connection makes before it has told may not take more).
TEST(ControlConnectionBytes, HttpHeadsAreRefusedBeforeTheRestIsRead) {
  constexpr std::size_t kProbe = app::control::kControlLineProbeBytes;
  const std::string body(1 << 16, 'x');
  const std::string json_line = request_line("t", "a");
  struct Case {
    const char* why;
    std::string input;
    std::size_t told_after;  // bytes it takes to tell
    std::size_t at_once;     // the most bytes taken when all are there at once
    std::size_t replies;
  };
  const std::vector<Case> cases = {
      {"POST", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n" + body, 6, kProbe, 0},
      {"GET", "GET /index.html HTTP/1.1\r\n\r\n" + body, 5, kProbe, 0},
      {"HEAD", "HEAD / HTTP/1.0\r\n\r\n", 6, kProbe, 0},
      {"a preflight", "OPTIONS /x HTTP/1.1\r\n\r\n" + body, 9, kProbe, 0},
      {"a method word of the most letters", "ABCDEFGHIJKLMNOP / HTTP/1.1\r\n\r\n" + body, kProbe, kProbe, 0},
      {"Host first", "Host: 127.0.0.1\r\n\r\n" + body, 5, kProbe, 0},
      {"host in lower case", "host:x\r\n", 5, kProbe, 0},
      // Bytes that came in one read with the line before are held anyway,
      // one read buffer at most.
      {"after an answered line", json_line + "POST / HTTP/1.1\r\n\r\n" + body, json_line.size() + 6,
       kProbe + app::control::kControlReadBuffer, 1},
  };
  for (const auto& c : cases) {
    for (const bool byte_by_byte : {true, false}) {
      SCOPED_TRACE(std::string(c.why) + (byte_by_byte ? ", a byte per read" : ", all at once"));
      ScriptedStream stream;
      app::control::ControlLineBudget budget;
      if (byte_by_byte) stream.set_max_read(1);
      stream.add_data(c.input);
      auto log = std::make_shared<DispatchLog>();
      std::optional<Result<void, ControlConnectionEnd>> served;
      run_coroutine([&]() -> asio::awaitable<void> {
        served = co_await serve_control_connection(stream, "t", scripted_dispatcher(log), 60s, budget);
      });
      ASSERT_TRUE(served.has_value());
      ASSERT_FALSE(*served);
      EXPECT_EQ(served->error().kind, ControlConnectionEnd::Kind::kHttp) << served->error().text;
      if (byte_by_byte) {
        EXPECT_EQ(stream.consumed, c.told_after);
      } else {
        EXPECT_LE(stream.consumed, c.at_once);
      }
      EXPECT_EQ(log->count(), c.replies);
      EXPECT_EQ(std::count(stream.written.begin(), stream.written.end(), '\n'), static_cast<long>(c.replies))
          << stream.written;
    }
  }
}

// Reads stay small only while a line's start is undecided: a JSON line is
// told by its first byte, and the rest of a long one comes in whole buffers.
TEST(ControlConnectionBytes, JsonLinesAreReadInWholeBuffersAfterTheirFirstBytes) {
  ScriptedStream stream;
  const std::string line = request_line("t", "a", R"(,"params":")" + std::string(100'000, 'p') + "\"");
  stream.add_data(line);
  auto log = std::make_shared<DispatchLog>();
  std::optional<Result<void, ControlConnectionEnd>> served;
  app::control::ControlLineBudget budget;
  run_coroutine([&]() -> asio::awaitable<void> {
    served = co_await serve_control_connection(stream, "t", scripted_dispatcher(log), 60s, budget);
  });
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(*served);
  EXPECT_EQ(log->count(), 1u);
  EXPECT_LE(stream.read_calls, static_cast<int>(2 + line.size() / app::control::kControlReadBuffer + 1));
}

}  // namespace
}  // namespace qf::test

namespace qf::test {
namespace {

// The same channel with a first-line limit short enough to wait out.
class ControlFirstLine : public ControlConnection {
 protected:
  static constexpr auto kLimit = 1500ms;
  ControlFirstLine() { device.options.timings.control_first_line_limit = kLimit; }

  std::size_t closed_lines() const {
    std::size_t n = 0;
    for (const auto& line : log_capture->lines()) n += line.rfind("warning control connection closed unanswered", 0) == 0;
    return n;
  }
};

TEST_F(ControlFirstLine, OnlyAConnectionWithoutAFirstLineIsClosedByTheLimit) {
  LineClient answered(info.port);
  ASSERT_TRUE(answered.send(req("a")));
  ASSERT_EQ(answered.read_line(20s).value_or("none"), ok(R"({"method":"a"})"));
  LineClient waiting(info.port);
  ASSERT_TRUE(waiting.send(req("slow:3000")));
  ASSERT_TRUE(eventually([&] { return log->count() == 2; })) << "the slow method is running";

  LineClient silent(info.port);
  LineClient partial(info.port);
  ASSERT_TRUE(partial.send(req("b").substr(0, 20)));
  // Both opened after the other two, with the same limit: once they are
  // closed, the limit of the first two has run out too.
  EXPECT_TRUE(silent.closed_by_server(60s)) << "a silent connection must be closed";
  EXPECT_TRUE(partial.closed_by_server(60s)) << "a first line that never ends must be closed";

  EXPECT_EQ(waiting.read_line(60s).value_or("none"), ok(R"({"method":"slow:3000"})"))
      << "a method may take longer than the first line's limit";
  ASSERT_TRUE(answered.send(req("c")));
  EXPECT_EQ(answered.read_line(20s).value_or("none"), ok(R"({"method":"c"})"))
      << "a connection past its first line stays open while it is quiet";
  EXPECT_EQ(closed_lines(), 1u) << "one log line a minute tells of the closed connections: "
                                << testing::PrintToString(log_capture->lines());
}

}  // namespace
}  // namespace qf::test

namespace qf::test {
namespace {

// Until a request has carried the right token, the limit holds whatever
// the connection did before: a program without the token cannot keep its
// place by saying one thing and then nothing. A connection whose request
// had the token may wait as long as it likes.
TEST_F(ControlFirstLine, TheLimitHoldsUntilARequestCarriesTheToken) {
  const std::string bad_token = err("bad token");
  const std::string no_token = err("bad request: missing field `token`");
  struct Exchange {
    std::string line;
    std::string reply;
  };
  struct Case {
    const char* why;
    std::vector<Exchange> exchanges;  // each answered before the next is sent
    std::string then;                 // sent after the last answer
    bool closed;
  };
  const std::vector<Case> cases = {
      {"silent after a request with the token", {{req("a"), ok(R"({"method":"a"})")}}, "", false},
      {"a wrong token after the right one takes nothing back",
       {{req("a"), ok(R"({"method":"a"})")}, {request_line("wrong", "b"), bad_token}}, "", false},
      {"silent after a bad token", {{request_line("wrong", "a"), bad_token}}, "", true},
      {"silent after a bad request", {{"{}\n", no_token}}, "", true},
      {"a second line that never ends", {{request_line("wrong", "a"), bad_token}}, req("b").substr(0, 20), true},
      {"silent after two lines without the token",
       {{"{}\n", no_token}, {request_line("wrong", "a"), bad_token}}, "", true},
  };
  // The rows that stay open go first: once the others are closed, their
  // silence has lasted longer than the limit.
  std::vector<std::unique_ptr<LineClient>> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto& client = clients.emplace_back(std::make_unique<LineClient>(info.port));
    ASSERT_TRUE(client->connected());
    for (const auto& e : c.exchanges) {
      ASSERT_TRUE(client->send(e.line));
      EXPECT_EQ(client->read_line(20s).value_or("none"), e.reply);
    }
    if (!c.then.empty()) {
      ASSERT_TRUE(client->send(c.then));
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].why);
    if (cases[i].closed) {
      EXPECT_TRUE(clients[i]->closed_by_server(60s)) << "the limit must close it";
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].why);
    if (cases[i].closed) continue;
    ASSERT_TRUE(clients[i]->send(req("later")));
    EXPECT_EQ(clients[i]->read_line(20s).value_or("none"), ok(R"({"method":"later"})"))
        << "a connection that showed the token stays open while it is quiet";
  }
}

// A program without the token cannot keep its place by sending a line now
// and then either: its time runs from the connection, not from its last
// line. A connection whose request carried the token within that time
// keeps its place for good.
TEST_F(ControlFirstLine, TheLimitRunsFromTheConnectionNotFromEachLine) {
  const std::string no_token = err("bad request: missing field `token`");
  LineClient stranger(info.port);
  LineClient agent(info.port);
  ASSERT_TRUE(agent.send("{}\n"));
  ASSERT_EQ(agent.read_line(20s).value_or("none"), no_token);
  ASSERT_TRUE(agent.send(req("a")));
  ASSERT_EQ(agent.read_line(20s).value_or("none"), ok(R"({"method":"a"})"));

  // A line every quarter of the limit, each answer read: with a limit per
  // line this would go on for good.
  const auto began = std::chrono::steady_clock::now();
  std::size_t answered = 0;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - began < 60s) {
    bool timed_out = false;
    const auto reply = stranger.send("{}\n") ? stranger.read_line(20s, &timed_out) : std::nullopt;
    if (!reply) {
      ASSERT_FALSE(timed_out) << "the device neither answered nor closed";
      closed = true;
      break;
    }
    ASSERT_EQ(*reply, no_token);
    ++answered;
    std::this_thread::sleep_for(kLimit / 4);
  }
  EXPECT_TRUE(closed) << "still open after " << answered << " lines";
  // Logged right after the connection is closed.
  EXPECT_TRUE(eventually([&] { return closed_lines() == 1; })) << testing::PrintToString(log_capture->lines());

  // The agent's connection is older than this silent one: once this one is
  // closed, the agent's has outlived the limit too.
  LineClient later(info.port);
  ASSERT_TRUE(later.closed_by_server(60s));
  ASSERT_TRUE(agent.send(req("b")));
  EXPECT_EQ(agent.read_line(20s).value_or("none"), ok(R"({"method":"b"})"))
      << "a connection whose request carried the token in time keeps its place";
}

}  // namespace
}  // namespace qf::test

namespace qf::test {
namespace {

using app::control::ControlLineBudget;

// A stream that hands out `input` in reads of 64 KiB at most and, at each
// write, notes what the budget holds then; its writes may
// instead never end (until cancelled), as those to a client that never
// reads.
class BudgetWatchStream final : public proto::ByteStream {
 public:
  BudgetWatchStream(std::string input, ControlLineBudget& budget, bool stall_writes = false)
      : input_(std::move(input)), budget_(budget), stall_writes_(stall_writes) {}

  asio::awaitable<Result<size_t, proto::IoError>> read_some(std::span<uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), input_.size() - at_, std::size_t{1} << 16});
    std::memcpy(buf.data(), input_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t, proto::IoError>> write_some(std::span<const uint8_t> buf) override {
    held_at_writes.push_back(budget_.held());
    if (stall_writes_) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return proto::IoError{proto::IoError::Kind::kOther, "cancelled"};
    }
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  asio::awaitable<Result<void, proto::IoError>> flush() override { co_return Result<void, proto::IoError>(); }

  std::string written;
  std::vector<std::size_t> held_at_writes;

 private:
  std::string input_;
  std::size_t at_ = 0;
  ControlLineBudget& budget_;
  bool stall_writes_;
};

// A long line without the token is answered in a few bytes, whatever text
// it is, and holds its share of the budget until that answer has been
// written: what it costs the device never outgrows the share. The line
// with the right token gives its share back before its method runs.
TEST(ControlConnectionBytes, ALongLineWithoutTheTokenIsAnsweredShortlyAndHoldsItsShareMeanwhile) {
  constexpr std::size_t kLong = 1u << 20;
  constexpr std::size_t kShare = app::control::kLongControlLineShare;
  const std::string not_a_request = "bad request: invalid type: string \"";
  const std::string expected = ", expected struct Request";
  struct Case {
    const char* why;
    std::string line;
    std::string reply;
    std::size_t held_while_written;
  };
  const std::vector<Case> cases = {
      {"a string of escaped backslashes, the whole line",
       "\"" + repeated(R"(\\)", kLong / 2) + "\"\n",
       err(not_a_request + repeated(R"(\\)", app::control::kMaxFaultExcerptChars) + "…\"" + expected), kShare},
      {"a string of letters", "\"" + std::string(kLong, 'x') + "\"\n",
       err(not_a_request + std::string(app::control::kMaxFaultExcerptChars, 'x') + "…\"" + expected), kShare},
      {"a wrong token with a long text", request_line("wrong", "a", R"(,"params":")" + std::string(kLong, 'x') + "\""),
       err("bad token"), kShare},
      {"a short string takes no share", "\"text\"\n", err(not_a_request + "text\"" + expected), 0},
      {"the right token with a long text",
       request_line("t", "a", R"(,"params":")" + std::string(kLong, 'x') + "\""),
       ok(R"({"method":"a","params":")" + std::string(kLong, 'x') + "\"}"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ControlLineBudget budget;
    BudgetWatchStream stream(c.line, budget);
    auto log = std::make_shared<DispatchLog>();
    std::optional<Result<void, ControlConnectionEnd>> served;
    run_coroutine([&]() -> asio::awaitable<void> {
      served = co_await serve_control_connection(stream, "t", scripted_dispatcher(log), 60s, budget);
    });
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(*served) << served->error().text;
    EXPECT_EQ(stream.written, c.reply);
    ASSERT_FALSE(stream.held_at_writes.empty());
    for (const std::size_t held : stream.held_at_writes) EXPECT_EQ(held, c.held_while_written);
    EXPECT_EQ(budget.held(), 0u) << "every share is given back at the end";
  }
}

// A client without the token that never reads its replies cannot keep its
// place with a write that never ends: the write is bounded by the
// connection's limit, and the share of its line goes back.
TEST(ControlConnectionBytes, AReplyNeverTakenEndsTheConnectionAtTheLimit) {
  ControlLineBudget budget;
  BudgetWatchStream stream("\"" + std::string(1u << 20, 'x') + "\"\n", budget, true);
  auto log = std::make_shared<DispatchLog>();
  std::optional<Result<void, ControlConnectionEnd>> served;
  run_coroutine([&]() -> asio::awaitable<void> {
    served = co_await serve_control_connection(stream, "t", scripted_dispatcher(log), 300ms, budget);
  });
  ASSERT_TRUE(served.has_value());
  ASSERT_FALSE(*served);
  EXPECT_EQ(served->error().kind, ControlConnectionEnd::Kind::kLate) << served->error().text;
  EXPECT_EQ(stream.held_at_writes, std::vector<std::size_t>{app::control::kLongControlLineShare});
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace qf::test

namespace qf::test {
namespace {

// Lines without the right token that outgrow what a line may hold alone
// take a share of the listener's budget first; with none left they wait,
// reading nothing, and go on when a share comes back. Two shares here, for
// four long lines (an agent's among them, which waits like the others) and
// a short one, which needs no share.
class ControlLineCap : public ControlConnection {
 protected:
  static constexpr std::size_t kShares = 2;
  static constexpr std::size_t kTotal = kShares * app::control::kLongControlLineShare;
  ControlLineCap() { line_budget = std::make_shared<app::control::ControlLineBudget>(kTotal); }
};

TEST_F(ControlLineCap, LongLinesWithoutTheTokenWaitForAShareAndAreAllAnswered) {
  const std::string long_text(2 * app::control::kControlLineFreeBytes, 'x');
  const std::string params = R"(,"params":")" + long_text + "\"";
  struct Case {
    const char* why;
    std::string line;
    std::string reply;  // the whole reply, or its start when it echoes the text
  };
  const std::vector<Case> cases = {
      {"a wrong token", request_line("wrong", "a", params), err("bad token")},
      {"another wrong token", request_line("wrong", "b", params), err("bad token")},
      {"no request at all", "[\"" + long_text + "\"]\n",
       err("bad request: invalid type: sequence, expected struct Request")},
      {"an agent's long request", req("agent", params), R"({"ok":true,"result":{"method":"agent","params":"xxxx)"},
  };
  // All of each line but its end: each line holds what it has read until
  // its end comes.
  std::vector<std::unique_ptr<LineClient>> clients;
  for (const auto& c : cases) {
    auto& client = clients.emplace_back(std::make_unique<LineClient>(info.port));
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(client->send(c.line.substr(0, c.line.size() - 2)));
  }
  const std::size_t waiting = cases.size() - kShares;
  ASSERT_TRUE(eventually([&] {
    return (line_budget->held() == kTotal && line_budget->waiting() == waiting) || line_budget->held() > kTotal;
  })) << "held " << line_budget->held() << ", waiting " << line_budget->waiting();
  EXPECT_LE(line_budget->most_held(), kTotal);

  LineClient short_line(info.port);
  ASSERT_TRUE(short_line.send(request_line("wrong", "c")));
  EXPECT_EQ(short_line.read_line(20s).value_or("none"), err("bad token")) << "a short line waits for nothing";

  for (std::size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(clients[i]->send(cases[i].line.substr(cases[i].line.size() - 2)));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].why);
    const std::string reply = clients[i]->read_line(20s).value_or("none");
    EXPECT_EQ(reply.substr(0, cases[i].reply.size()), cases[i].reply);
  }
  EXPECT_TRUE(eventually([&] { return line_budget->held() == 0; })) << "every share is given back";
  EXPECT_LE(line_budget->most_held(), kTotal);
  EXPECT_EQ(log->count(), 1u) << "only the agent's request reached a method";
}

using app::control::control_request_params;
using app::control::read_control_request;

// The request reader builds no parameters before the token is checked, yet
// finds and describes every fault as reading the whole line as a tree and
// then as a record of token, method and params does: a fault of the text
// anywhere comes first, then the first fault of meaning in document order,
// then the missing fields in declaration order.
TEST(ControlRequestReader, FaultsAreThoseOfTheWholeLine) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string a64(app::control::kMaxFaultExcerptChars, 'a');
  auto not_a_request = [](std::string_view quoted) {
    return "invalid type: string \"" + std::string(quoted) + "\", expected struct Request";
  };
  struct Case {
    const char* why;
    std::string line;
    std::string expected;  // "ok <token> <method> <params text>", or the fault
  };
  const std::vector<Case> cases = {
      {"the plain form", R"({"token":"t","method":"m"})", "ok t m "},
      {"params null is none, white space around", R"( {"params":null,"method":"m","token":"t"} )", "ok t m "},
      {"params kept as their text", R"({"method":"m","params":[1,{"a":"é"}] ,"token":"t"})", R"(ok t m [1,{"a":"é"}])"},
      {"an escaped key is the field, unknown members are skipped",
       R"({"tok\u0065n":"t","method":"m","id":{"x":[true]}})", "ok t m "},
      {"a fault of the text after a fault of meaning comes first", R"({"token":5,"method":"m","x":tru})",
       "expected ident at line 1 column 32"},
      {"a token that is a sequence", R"({"token":[1,{"a":2}],"method":"m"})",
       "invalid type: sequence, expected a string"},
      {"a method that is a map", R"({"method":{},"token":"t"})", "invalid type: map, expected a string"},
      {"a token that is null", R"({"token":null,"method":"m"})", "invalid type: null, expected a string"},
      {"a token given twice", R"({"token":"t","method":"m","token":[1]})", "duplicate field `token`"},
      {"the first fault in document order wins", R"({"token":5,"token":"t","method":"m"})",
       "invalid type: integer `5`, expected a string"},
      {"params given twice", R"({"params":1,"params":2,"token":"t","method":"m"})", "duplicate field `params`"},
      {"a fault of meaning before a missing field", R"({"method":7})", "invalid type: integer `7`, expected a string"},
      {"the token is missed first", R"({"method":"m"})", "missing field `token`"},
      {"then the method", R"({"token":"t"})", "missing field `method`"},
      {"a string is no request, and its fault quotes it", R"("text")",
       R"(invalid type: string "text", expected struct Request)"},
      // A fault quotes the start of a long text only, cut between characters
      // however the line writes them.
      {"a string of as many characters as a fault quotes is quoted whole", "\"" + a64 + "\"", not_a_request(a64)},
      {"one character more and it is cut", "\"" + a64 + "b\"", not_a_request(a64 + "…")},
      {"two-byte characters", "\"" + repeated("é", 1000) + "\"", not_a_request(repeated("é", 64) + "…")},
      {"escaped backslashes, quoted escaped", "\"" + repeated(R"(\\)", 1000) + "\"",
       not_a_request(repeated(R"(\\)", 64) + "…")},
      {"escapes, the start decoded cut inside one", "\"x" + repeated(R"(\u00e9)", 1000) + "\"",
       not_a_request("x" + repeated("é", 63) + "…")},
      {"surrogate pairs", "\"" + repeated(R"(\ud83d\ude00)", 1000) + "\"", not_a_request(repeated("😀", 64) + "…")},
      {"a long string is still checked whole", "\"" + repeated("a", 1000) + R"(\x")",
       "invalid escape at line 1 column 1003"},
      {"and what follows it", "\"" + repeated("a", 1000) + "\" x", "trailing characters at line 1 column 1004"},
      {"a sequence is no request", R"([{"token":"t","method":"m"}])", "invalid type: sequence, expected struct Request"},
      {"a number is no request", "-1.5", "invalid type: floating point `-1.5`, expected struct Request"},
      {"a sequence cut short", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"text after a sequence", "[1,2] x", "trailing characters at line 1 column 7"},
      {"params too deep", R"({"token":"t","method":"m","params":)" + deep + "}",
       "recursion limit exceeded at line 1 column 162"},
      {"params with a string that is not UTF-8", "{\"token\":\"t\",\"method\":\"m\",\"params\":\"\xC3(\"}",
       "invalid unicode code point at line 1 column 39"},
      {"a trailing comma", R"({"token":"t","method":"m",})", "trailing comma at line 1 column 27"},
      {"a missing comma", R"({"token":"t" "method":"m"})", "expected `,` or `}` at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto read = read_control_request(c.line);
    const std::string got =
        read ? "ok " + read->token + " " + read->method + " " + std::string(read->params) : read.error();
    EXPECT_EQ(got, c.expected);
    if (!read) continue;
    // The parameters built later are the value of their text (written
    // compact here, as each row's text is).
    const auto params = control_request_params(*read);
    EXPECT_EQ(params.has_value(), !read->params.empty());
    if (params) {
      EXPECT_EQ(json::to_compact(*params), read->params);
    }
  }
}

}  // namespace
}  // namespace qf::test
