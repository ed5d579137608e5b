/*
 * Drives the stdio loop through real pipes and compares the exact bytes it writes. Input lines go
 * into one pipe, the loop parses them and calls a handler for the messages, and the replies are
 * collected from a second pipe. Most of the checks use small handlers written here, so that
 * framing, batches and parse errors are tested apart from the server's methods; the last test puts
 * the real request handler behind the loop. The loop runs until its input ends, so the write end
 * of the input pipe must be closed for a test to finish.
 */
#include "app/mcp/mcp.h"

#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using qf::json::Value;

// Feeds `input` to the loop through a pipe and returns everything it wrote.
std::string run_loop(const std::string& input, const qf::app::McpHandler& handler) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  // Writing has its own thread because a pipe holds a limited amount: a long input written before
  // the loop starts would block with nobody reading.
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      // A write may take only part of the data, so the loop carries on from the count already
      // done.
      ssize_t n = write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Closing the write end is what the loop sees as the end of input; it also completes a last
    // line that has no LF.
    close(in[1]);
  });
  std::string output;
  // Drains the replies while the loop runs, so that the loop never waits on a full output pipe.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  });
  qf::app::serve_mcp_stdio(in[0], out[1], handler);
  // The reader stops only when the write end is closed, so this must come after the loop has
  // returned and before the join. The output is returned only after that join, when no other
  // thread touches it.
  close(out[1]);
  writer.join();
  reader.join();
  // Closed only after the writer has been joined: writing to a pipe without a reader raises
  // SIGPIPE, and the loop can return before the input is used up.
  close(in[0]);
  close(out[0]);
  return output;
}

// Answers {"id":..,"result":<method>} for requests, nothing for notifications.
std::optional<Value> echo_method(const Value& message) {
  // The object check comes first because batch items such as the numbers in [1,2] reach the
  // handler too.
  if (!message.is_object() || !message.find("id")) return std::nullopt;
  Value reply = Value::object();
  // Added before "id" on purpose of no effect on the output: the expected lines have "id" first,
  // since the loop writes keys sorted.
  reply.add("jsonrpc", Value::string("2.0"));
  reply.add("id", *message.find("id"));
  const Value* method = message.find("method");
  reply.add("result", method ? *method : Value());
  return reply;
}

TEST(McpStdio, LinesAndBatches) {
  struct Case {
    const char* why;
    std::string input;
    std::string expected;
  };
  // Batch replies come out as separate lines, not as an array. Error columns count from 1, so in
  // "{} {}" the second brace is column 4, and the valid first object gets no reply. The bytes C2
  // A0 are a no-break space, which also counts as blank. The byte FF cannot occur in UTF-8, and
  // the request after it goes unanswered.
  const Case cases[] = {
      {"one request", "{\"id\":1,\"method\":\"ping\"}\n", "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"ping\"}\n"},
      {"CR before LF is stripped", "{\"id\":1,\"method\":\"a\"}\r\n", "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"a\"}\n"},
      {"last line without LF", "{\"id\":2,\"method\":\"b\"}", "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":\"b\"}\n"},
      {"blank and space-only lines", "\n   \n\t\n\xC2\xA0\n", ""},
      {"notification gets nothing", "{\"method\":\"n\"}\n", ""},
      {"batch of three, the middle a notification",
       "[{\"id\":1,\"method\":\"x\"},{\"method\":\"n\"},{\"id\":3,\"method\":\"y\"}]\n",
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"x\"}\n{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":\"y\"}\n"},
      {"empty batch", "[]\n", ""},
      {"batch of numbers", "[1,2]\n", ""},
      {"open brace", "{\n",
       "{\"error\":{\"code\":-32700,\"message\":\"EOF while parsing an object at line 1 column 1\"},\"id\":null,"
       "\"jsonrpc\":\"2.0\"}\n"},
      {"two objects on one line", "{} {}\n",
       "{\"error\":{\"code\":-32700,\"message\":\"trailing characters at line 1 column 4\"},\"id\":null,"
       "\"jsonrpc\":\"2.0\"}\n"},
      {"invalid UTF-8 ends the loop",
       "{\"id\":1,\"method\":\"a\"}\n\"\xFF\"\n{\"id\":2,\"method\":\"b\"}\n",
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"a\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(run_loop(c.input, echo_method), c.expected);
  }
}

TEST(McpStdio, BatchRepliesAreWrittenOnlyAfterTheWholeBatch) {
  // The handler looks at the output pipe each time it is called: nothing may
  // have been written while the batch is still being handled.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Without this the handler's read would block for good on the empty pipe, which is the state the
  // test expects.
  ASSERT_EQ(fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string input = "[{\"id\":1},{\"method\":\"n\"},{\"id\":3}]\n";
  // No writer thread is needed, as this short line fits into an empty pipe.
  ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  int written_during_batch = 0;
  auto handler = [&](const Value& m) -> std::optional<Value> {
    char c;
    if (read(out[0], &c, 1) == 1) ++written_during_batch;
    if (!m.find("id")) return std::nullopt;
    Value reply = Value::object();
    reply.add("id", *m.find("id"));
    return reply;
  };
  qf::app::serve_mcp_stdio(in[0], out[1], handler);
  EXPECT_EQ(written_during_batch, 0);
  char buf[256];
  // One read is enough: the loop has returned, so both replies are already waiting in the pipe.
  ssize_t n = read(out[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "{\"id\":1}\n{\"id\":3}\n");
  for (int fd : {in[0], out[0], out[1]}) close(fd);
}

TEST(McpStdio, OtherMethodsAreNotFound) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"resources/list\"}\n",
       "{\"error\":{\"code\":-32601,\"message\":\"method not found: resources/list\"},\"id\":7,\"jsonrpc\":\"2.0\"}\n"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"resources/list\"}\n", ""},
      {"{\"id\":\"a\",\"method\":5}\n",
       "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":\"a\",\"jsonrpc\":\"2.0\"}\n"},
      {"\"just a string\"\n", ""},
  };
  // A default session will do, since no row calls a tool. The handler refers to it, so it has to
  // outlive the loop runs below.
  qf::app::McpSession session;
  const qf::app::McpHandler handler = [&](const Value& m) { return qf::app::handle_mcp_request(session, m); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(run_loop(c.input, handler), c.expected);
  }
}

}  // namespace
