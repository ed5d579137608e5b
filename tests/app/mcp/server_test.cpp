// The tool server's messages: replies byte for byte, the client label that
// the first "initialize" fixes, and the catalogue against its golden file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/mcp/mcp.h"
#include "core/text/unicode.h"
#include "support/json_text.h"

namespace qf::test {
namespace {

using app::McpSession;
using json::Value;

// The reply line the loop would write, or "" for none.
std::string answer(McpSession& session, std::string_view message) {
  // The handler hands back an optional, and an empty one becomes "". Compact JSON is never empty
  // text, so "" cannot be mistaken for a reply. Sorting the keys lets the tests compare whole
  // lines, whatever order the handler added the members in.
  auto reply = app::handle_mcp_request(session, parse_json(message));
  return reply ? json::to_compact_sorted(*reply) : "";
}

// A session whose tool calls cannot reach any application.
McpSession offline_session() {
  McpSession session;
  // The lookup itself succeeds and names a folder, so code that asks the bridge gets a path rather
  // than an error.
  session.bridge.data_folder = [] { return Result<std::filesystem::path>(std::filesystem::path("/nonexistent")); };
  return session;
}

// Each row is one message and the exact line expected back. The "id" member decides whether there
// is a reply at all: without it even "ping" stays silent, while an id of null is answered like any
// other.
TEST(McpRequests, RepliesByteForByte) {
  struct Case {
    std::string message;
    std::string reply;
    const char* why;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "", "a notification gets nothing"},
      {R"({"jsonrpc":"2.0","method":"ping","params":{}})", "", "no id, even for a method that exists"},
      {R"({"id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})", "ping, keys in byte order"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})", "a null id is an id"},
      {R"({"id":"x y","method":"ping","params":[1]})", R"({"id":"x y","jsonrpc":"2.0","result":{}})",
       "string id; params ignored"},
      {R"({"id":{"b":1,"a":[2]},"method":"ping"})", R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})",
       "an object id comes back (with its keys in byte order)"},
      {R"({"id":1,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":1,"jsonrpc":"2.0"})",
       "a method the server does not offer"},
      {R"({"id":1,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":1,"jsonrpc":"2.0"})", "case counts"},
      {R"({"id":1,"method":7})", R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})",
       "a method that is not a text is the empty one"},
      {R"({"id":2,"method":"tools/call","params":[1]})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool ","type":"text"}],"isError":true}})",
       "params that are not an object: the empty name"},
      {R"({"id":2,"method":"tools/call","params":{"name":"marlicot_Status"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool marlicot_Status","type":"text"}],"isError":true}})",
       "tool names match exactly; a tool failure is a result, not an error"},
      {"42", "", "not an object"},
      {"[]", "", "an array handed over alone is no request"},
  };
  // One session serves all rows. None of them sends "initialize", so rows can be added or moved
  // without the client label playing a part.
  McpSession session = offline_session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(answer(session, c.message), c.reply);
  }
}

// The table covers the version rule: a text is returned as it came, and anything else, whether a
// number, null params or no params, gives "2025-06-18". The blocks after the loop cover when the
// label slot is filled.
TEST(McpRequests, InitializeEchoesTheVersionAndFixesTheLabelOnce) {
  struct Case {
    std::string params;
    std::string version;
    const char* why;
  };
  const Case cases[] = {
      {R"("params":{"protocolVersion":"2024-11-05"})", "2024-11-05", "an older revision is echoed"},
      {R"("params":{"protocolVersion":"anything at all"})", "anything at all", "any text, not compared with a list"},
      {R"("params":{"protocolVersion":20250618})", "2025-06-18", "a number is no version"},
      {R"("params":null)", "2025-06-18", "no params"},
      {"", "2025-06-18", "params absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new session for each row, because the first "initialize" fills the label slot; with a
    // shared one, only the first row would show that its own request set the default label.
    McpSession session = offline_session();
    // Each fragment carries its own "params" key, so an empty one leaves the member out
    // altogether, which differs from sending null. The last row becomes
    // {"id":1,"method":"initialize"}, and the one before it ends in ,"params":null}.
    const std::string message = R"({"id":1,"method":"initialize")" + (c.params.empty() ? "" : "," + c.params) + "}";
    auto reply = app::handle_mcp_request(session, parse_json(message));
    ASSERT_TRUE(reply);
    const Value* result = reply->find("result");
    // The checks below dereference this pointer, so the test has to stop here when there is no
    // result.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->find("protocolVersion")->as_string(), c.version);
    EXPECT_EQ(json::to_compact_sorted(*result->find("capabilities")), R"({"tools":{}})");
    // The server's version is part of this literal, so changing it in the server means changing it
    // here too.
    EXPECT_EQ(json::to_compact_sorted(*result->find("serverInfo")),
              R"({"name":"quillfern","title":"Quillfern","version":"0.14.3"})");
    const std::string& instructions = result->find("instructions")->as_string();
    std::size_t chars = 0;
    // Counts code points rather than bytes; a non-ASCII character takes several bytes in UTF-8 but
    // adds one here. Any edit to the instructions that changes their length must update the 848.
    text::for_each_code_point(instructions, [&](char32_t) { ++chars; });
    EXPECT_EQ(chars, 848u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(instructions.rfind("Quillfern connects the user's devices (Mac, Windows PC, later phones)", 0), 0u);
    EXPECT_NE(instructions.find("address someone with `to` (an agent name or \"human\");"), std::string::npos);
    // No client name: the label is the default one, for good.
    EXPECT_EQ(session.client_label_slot.get(), std::optional<std::string>("ИИ-агент"));
  }

  // The first "initialize" fixes the label; a later one with another client
  // (or without one) changes nothing.
  McpSession session = offline_session();
  // The replies are dropped, since only the label left in the slot matters here. The name
  // "claude-code" is stored as "Claude Code", so the slot holds a display form and not the text
  // the client sent.
  answer(session, R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"claude-code","version":"2"}}})");
  answer(session, R"({"id":2,"method":"initialize","params":{"clientInfo":{"name":"gemini-cli"}}})");
  answer(session, R"({"id":3,"method":"initialize"})");
  EXPECT_EQ(session.client_label_slot.get(), std::optional<std::string>("Claude Code"));
  // A name that is not a text counts as none.
  McpSession other = offline_session();
  answer(other, R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":5}}})");
  // The default label counts as fixed too: after the request with the name 5, a proper name comes
  // too late.
  answer(other, R"({"id":2,"method":"initialize","params":{"clientInfo":{"name":"Cursor"}}})");
  EXPECT_EQ(other.client_label_slot.get(), std::optional<std::string>("ИИ-агент"));
  // A notification named "initialize" is no request and fixes nothing.
  McpSession third = offline_session();
  EXPECT_EQ(answer(third, R"({"method":"initialize","params":{"clientInfo":{"name":"Cursor"}}})"), "");
  // An unset slot is not the same as one holding the default label, which would mean that the
  // message had been taken as a request.
  EXPECT_FALSE(third.client_label_slot.get());
}

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparison needs. A
// file that cannot be opened gives an empty string instead of an error, so the caller has to check
// for that.
std::string read_golden() {
  std::ifstream in(std::string(QF_MCP_TEST_DIR) + "/tool_catalogue.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(McpCatalogue, MatchesTheGoldenFileOnEveryCall) {
  const std::string golden = read_golden();
  // Catches an unreadable golden file, and also keeps the size() - 1 below from wrapping around on
  // an empty string.
  ASSERT_FALSE(golden.empty());
  McpSession session = offline_session();
  // The two requests share the id and differ only in params, so equal replies also show that the
  // cursor has no effect.
  const std::string first = answer(session, R"({"id":1,"method":"tools/list","params":{"cursor":"abc"}})");
  const std::string second = answer(session, R"({"id":1,"method":"tools/list"})");
  EXPECT_EQ(first, second) << "byte-identical on every call";
  // The golden file holds the array and a final line break.
  EXPECT_EQ(first, R"({"id":1,"jsonrpc":"2.0","result":{"tools":)" + golden.substr(0, golden.size() - 1) + "}}");
  // In MCP a missing "nextCursor" tells the client that the list is complete.
  EXPECT_EQ(first.find("nextCursor"), std::string::npos);
}

// Takes the catalogue straight from its function, without a session or request, and checks it tool
// by tool against a table in catalogue order.
TEST(McpCatalogue, ShapeOfTheTools) {
  const Value tools = app::mcp_tool_catalogue();
  ASSERT_TRUE(tools.is_array());
  // The loop below indexes both the catalogue and the table up to 10, so a different size must
  // stop the test. A new tool needs this count, the loop bound and a table row changed together.
  ASSERT_EQ(tools.as_array().size(), 10u);
  struct Case {
    std::string name;
    bool read_only;
    std::string required;  // compact, or "" for none
    std::string properties;  // the argument names in byte order
  };
  const Case cases[] = {
      {"marlicot_status", true, "", ""},
      {"marlicot_copy", false, "", "image_path text"},
      {"marlicot_paste", true, "", ""},
      {"marlicot_history", true, "", "id limit"},
      {"marlicot_groups", true, "", ""},
      {"marlicot_chat_read", true, "", "addressed_to_me after as group limit wait_seconds"},
      {"marlicot_chat_send", false, "", "as file_path group text to"},
      {"marlicot_ask_human", false, R"(["question"])", "as group question wait_seconds"},
      {"marlicot_send", false, R"(["channel"])", "channel device file_path text"},
      {"marlicot_receive", true, R"(["channel"])", "after channel wait_seconds"},
  };
  for (std::size_t i = 0; i < 10; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Value& tool = tools.as_array()[i];
    EXPECT_EQ(tool.find("name")->as_string(), c.name) << "catalogue order";
    EXPECT_TRUE(app::mcp_tool_method(c.name)) << "every listed tool can be called";
    EXPECT_EQ(tool.find("title")->as_string().rfind("Quillfern: ", 0), 0u);
    // An absent member is found as null and compared as "", so a tool with an empty annotations
    // object, written "{}", would still fail.
    const Value* hint = tool.find("annotations");
    // The tools that change something carry no annotations at all, rather
    // than a false hint.
    EXPECT_EQ(hint ? json::to_compact(*hint) : "", c.read_only ? R"({"readOnlyHint":true})" : "");
    const Value& schema = *tool.find("inputSchema");
    EXPECT_EQ(schema.find("type")->as_string(), "object");
    const Value* required = schema.find("required");
    EXPECT_EQ(required ? json::to_compact(*required) : "", c.required);
    ASSERT_TRUE(schema.find("properties") && schema.find("properties")->is_object()) << "present even when empty";
    std::string names;
    // Joins the keys with single spaces in the order they are stored, for example "id" and "limit"
    // to "id limit". The stored order is therefore checked along with the names.
    for (const auto& m : schema.find("properties")->as_object()) names += (names.empty() ? "" : " ") + m.key;
    EXPECT_EQ(names, c.properties);
  }
  // Integers without a fraction; the three non-ASCII characters raw; the
  // quotes of the example name escaped.
  const std::string text = json::to_compact_sorted(tools);
  EXPECT_NE(text.find(R"("limit":{"default":10,"maximum":50,"minimum":1,"type":"integer"})"), std::string::npos);
  // This searches the whole catalogue, descriptions included, so a text containing ".0", such as a
  // version number, would fail here just as a limit written 10.0 would.
  EXPECT_EQ(text.find(".0"), std::string::npos);
  // The pattern is a backslash followed by u, the start of a JSON escape; finding none means that
  // non-ASCII characters were written as themselves.
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  EXPECT_NE(text.find("clipboard — use when"), std::string::npos);
  EXPECT_NE(text.find("(PNG/JPEG/…)"), std::string::npos);
  EXPECT_NE(text.find(R"((e.g. \"Claude Code · reviewer\"))"), std::string::npos);
}

}  // namespace
}  // namespace qf::test
