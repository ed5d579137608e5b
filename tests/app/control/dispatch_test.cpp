// The dispatcher's gate and names, the parameter readers, the choice of a
// group and the agent's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "app/control/method_support.h"
#include "control_client.h"
#include "support/json_text.h"

namespace qf::test {
namespace {

using namespace app::control;

// Calls `f` with nullptr for the text "none", else the parsed value.
template <class F>
auto with_params(std::string_view text, F&& f) {
  // Only the exact text "none" gives nullptr, so a missing params value is tested apart from an
  // empty object, which is written "{}".
  if (text == "none") return f(nullptr);
  // The parsed value lives in this frame and dies on return, while callers compare the result
  // afterwards. So `f` must return something that owns its data, not a view or pointer into `v`.
  // Both returns must also deduce the same type.
  const json::Value v = parse_json(text);
  return f(&v);
}

class ControlDispatch : public ::testing::Test {
 protected:
  // Every call goes out with null params, so the outcome depends on the access switch, the name
  // and, past those, a body that has to cope without parameters.
  ControlOutcome dispatch(std::string_view method) {
    return runtime.run(dispatch_control_method(device.handle(), method, nullptr));
  }
  // Declared before the device, which is built from it. Members are destroyed in reverse order, so
  // the device goes first while its runtime still exists.
  TestRuntime runtime;
  TestDevice device{runtime, "11111111-1111-4111-8111-111111111111", "A"};
};

TEST_F(ControlDispatch, AccessOffRefusesEveryNameAndNamesMatchExactly) {
  // The order matters: the first ten are the method names and the last two match no method. The
  // table check below takes first(10), so a new method goes in front of "nope" and both tens in
  // this test grow with it.
  const std::vector<std::string> names = {"status", "groups",   "copy",    "paste",     "history", "send",
                                          "receive", "chat_read", "chat_send", "ask_human", "nope",    ""};
  device.state->agent_access = false;
  // "nope" and the empty name get the same refusal as real methods. This fixes the order of the
  // gate: the switch is checked before the name is looked up, so with access off a caller cannot
  // learn which methods exist.
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto outcome = dispatch(name);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Доступ ИИ-агентов выключен в окне Quillfern (раздел «ИИ-агенты»).");
  }

  device.state->agent_access = true;
  // Names that differ from a method only in case or by white space are not
  // that method; the name comes back as sent, without quotes.
  for (const std::string name : {"Status", "STATUS", " status", "status ", "chat-read", "nope", ""}) {
    SCOPED_TRACE("[" + name + "]");
    auto outcome = dispatch(name);
    ASSERT_FALSE(outcome);
    // The name is appended without any change, so "status " keeps its trailing space and the empty
    // name gives "unknown method " ending in a space.
    EXPECT_EQ(outcome.error(), "unknown method " + name);
  }
  // Each method name has its own row with a body.
  for (const auto& name : std::span(names).first(10)) {
    SCOPED_TRACE(name);
    const auto row = std::find_if(control_methods().begin(), control_methods().end(),
                                  [&](const ControlMethodEntry& e) { return e.name == name; });
    // This has to be an ASSERT: the next line dereferences `row`, which must not happen with the
    // end iterator.
    ASSERT_NE(row, control_methods().end());
    EXPECT_NE(row->run, nullptr);
  }
  // The refusals above would also hold for a gate that never opens. This call shows that a known
  // name gets past it and that the status body succeeds with null params.
  EXPECT_TRUE(dispatch("status")) << "the gate lets a request through to its body";
  // Ten different names were found above, so a size of exactly ten rules out both an extra row and
  // a second row for the same name.
  EXPECT_EQ(control_methods().size(), 10u);
}

// An entry cannot be built without its body: nullptr does not compile, and
// a null pointer that only arrives at run time is refused.
TEST(ControlMethods, AnEntryCannotBeBuiltWithoutItsBody) {
  static_assert(!std::is_constructible_v<ControlMethodEntry, std::string_view, std::nullptr_t>);
  // The null is held in a variable of the pointer type on purpose. A literal nullptr would pick
  // the form that the static_assert shows cannot be built, and the run-time check in the
  // constructor would not be reached.
  ControlMethod none = nullptr;
  EXPECT_THROW(ControlMethodEntry("status", none), std::invalid_argument);
}

TEST(ControlParams, TextsCountsCursorsAndFlags) {
  struct TextCase {
    const char* params;
    const char* key;
    std::optional<std::string> want;
  };
  // Only a string with at least one character counts as given. An empty string, any other JSON
  // type, a key in another case and params that are not an object all read as absent, with no
  // error and no conversion: 5 does not become "5".
  const std::vector<TextCase> texts = {
      {R"({"group":"Work"})", "group", "Work"},
      {R"({"group":"  a  "})", "group", "  a  "},  // not trimmed
      {R"({"group":""})", "group", std::nullopt},
      {R"({"group":null})", "group", std::nullopt},
      {R"({"group":5})", "group", std::nullopt},
      {R"({"group":true})", "group", std::nullopt},
      {R"({"group":["a"]})", "group", std::nullopt},
      {R"({"group":{"a":1}})", "group", std::nullopt},
      {R"({"Group":"a"})", "group", std::nullopt},  // exact key
      {R"(["group","a"])", "group", std::nullopt},   // params that are not an object
      {R"("group")", "group", std::nullopt},
      {"none", "group", std::nullopt},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(with_params(c.params, [&](const json::Value* p) { return control_param_str(p, c.key); }), c.want);
  }

  struct CountCase {
    const char* params;
    CountParam param;
    std::uint64_t want;
  };
  // Two different rules meet here. A value that is not an unsigned 64-bit integer gives the
  // default, while one that is gets clamped to the range. So 18446744073709551615 still fits and
  // becomes the history cap of 50, but one more no longer fits and gives the default of 10. 2.0
  // and 2e1 are whole numbers, yet their spelling makes them non-integers. The lower bound differs
  // too: 0 stays 0 for history and becomes 1 for chat reading.
  const std::vector<CountCase> counts = {
      {R"({"limit":7})", kHistoryLimit, 7},
      {R"({"limit":1000})", kHistoryLimit, 50},
      {R"({"limit":"5"})", kHistoryLimit, 10},
      {R"({"limit":-1})", kHistoryLimit, 10},
      {R"({"limit":2.0})", kHistoryLimit, 10},
      {R"({"limit":2e1})", kHistoryLimit, 10},
      {R"({"limit":18446744073709551615})", kHistoryLimit, 50},
      {R"({"limit":18446744073709551616})", kHistoryLimit, 10},  // beyond 64 bits
      {R"({"limit":null})", kHistoryLimit, 10},
      {R"({"limit":0})", kHistoryLimit, 0},
      {R"({"limit":0})", kChatReadLimit, 1},
      {R"({})", kChatReadLimit, 30},
      {R"({"limit":201})", kChatReadLimit, 200},
      {R"({"wait_seconds":301})", kAskHumanWaitSeconds, 300},
      {R"({})", kAskHumanWaitSeconds, 120},
      {"none", kAskHumanWaitSeconds, 120},
      {R"({"wait_seconds":121})", kReceiveWaitSeconds, 120},
      {R"({})", kReceiveWaitSeconds, 0},
      {R"({"wait_seconds":500})", kChatReadWaitSeconds, 120},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(std::string(c.params) + " " + std::string(c.param.key));
    EXPECT_EQ(with_params(c.params, [&](const json::Value* p) { return control_param_count(p, c.param); }), c.want);
  }

  struct CursorCase {
    const char* params;
    std::uint64_t want;
  };
  // Unlike the counts, a cursor has no cap: the largest 64-bit value comes back whole. Negative,
  // quoted, fractional or missing values all read as 0.
  const std::vector<CursorCase> cursors = {
      {R"({"after":123456789012})", 123456789012}, {R"({"after":18446744073709551615})", UINT64_MAX},
      {R"({"after":-3})", 0}, {R"({"after":"9"})", 0}, {R"({"after":1.5})", 0}, {"none", 0},
  };
  for (const auto& c : cursors) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(with_params(c.params, [&](const json::Value* p) { return control_param_cursor(p); }), c.want);
  }

  struct FlagCase {
    const char* params;
    bool want;
  };
  // Only the JSON literal true sets the flag. The text "true" and the number 1 do not, so nothing
  // is converted by truthiness.
  const std::vector<FlagCase> flags = {
      {R"({"addressed_to_me":true})", true}, {R"({"addressed_to_me":"true"})", false},
      {R"({"addressed_to_me":1})", false},   {R"({"addressed_to_me":false})", false},
      {R"({})", false},                      {"none", false},
  };
  for (const auto& c : flags) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(with_params(c.params, [&](const json::Value* p) { return control_param_flag(p, "addressed_to_me"); }),
              c.want);
  }
}

// Agents are allowed by default, so a case below passes the third argument only when the switch
// itself is under test. Fields not set here keep their defaults.
app::storage::Group group(std::string id, std::string name, bool agents = true) {
  app::storage::Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.agents = agents;
  return g;
}

TEST_F(ControlDispatch, GroupChoice) {
  struct Case {
    const char* why;
    std::vector<app::storage::Group> groups;
    const char* params;
    std::string want_id;  // empty: failure
    std::string want_error;
  };
  const std::vector<app::storage::Group> two = {group("g1", "Work"), group("g2", "Дом")};
  // The lookup comes before the agents switch: with Дом closed to agents, "дом" is reported as not
  // found, and only the exact "g2" reaches the refusal. Ids and names are matched in one walk over
  // the groups, not ids first: for x/alpha followed by alpha/beta, "alpha" gives x, where a
  // separate pass over ids would give the second group.
  const std::vector<Case> cases = {
      {"no groups", {}, "none", "", "нет ни одной группы — пользователь должен создать её в Quillfern"},
      {"the only group is taken", {group("g1", "Work")}, "none", "g1", ""},
      {"an empty group text counts as absent", {group("g1", "Work")}, R"({"group":""})", "g1", ""},
      {"a null group counts as absent", {group("g1", "Work")}, R"({"group":null})", "g1", ""},
      {"a number counts as absent", two, R"({"group":7})", "", "укажите group — см. marlicot_groups"},
      {"several groups need a name", two, "none", "", "укажите group — см. marlicot_groups"},
      {"by id", two, R"({"group":"g2"})", "g2", ""},
      {"by name, ASCII case folded", two, R"({"group":"WORK"})", "g1", ""},
      {"by name, lower case", two, R"({"group":"work"})", "g1", ""},
      {"an id matches exactly only", two, R"({"group":"G2"})", "", "группа «G2» не найдена — см. marlicot_groups"},
      {"Cyrillic names match with the same case", two, R"({"group":"Дом"})", "g2", ""},
      {"Cyrillic letters are not folded", two, R"({"group":"дом"})", "", "группа «дом» не найдена — см. marlicot_groups"},
      {"no trimming", two, R"({"group":" Work"})", "", "группа « Work» не найдена — см. marlicot_groups"},
      {"a name that matches nothing fails even with one group", {group("g1", "Work")}, R"({"group":"Home"})", "",
       "группа «Home» не найдена — см. marlicot_groups"},
      {"an id equal to another group's name: the first in stored order wins",
       {group("x", "alpha"), group("alpha", "beta")}, R"({"group":"alpha"})", "x", ""},
      {"... and the other way round", {group("alpha", "beta"), group("x", "alpha")}, R"({"group":"alpha"})", "alpha", ""},
      {"the only group does not allow agents", {group("g1", "Work", false)}, "none", "",
       "в группе «Work» пользователь выключил доступ ИИ-агентов"},
      {"a named group does not allow agents", {group("g1", "Work"), group("g2", "Дом", false)}, R"({"group":"дом"})", "",
       "группа «дом» не найдена — см. marlicot_groups"},
      {"a named group does not allow agents (exact)", {group("g1", "Work"), group("g2", "Дом", false)},
       R"({"group":"g2"})", "", "в группе «Дом» пользователь выключил доступ ИИ-агентов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The cases share one device, so each replaces the whole list. The temporary returned by
    // lock() ends with this statement, so it is no longer held when the group is resolved on the
    // next line.
    device.state->config.lock()->groups = c.groups;
    auto chosen = with_params(c.params, [&](const json::Value* p) { return resolve_control_group(*device.state, p); });
    if (c.want_id.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), c.want_error);
    } else {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(chosen->id, c.want_id);
      // Matching the id alone would not show that the rest of the group came along. The name must
      // belong to the same stored entry, which matters where one group's id equals another's name.
      for (const auto& g : c.groups) {
        if (g.id == c.want_id) {
          EXPECT_EQ(chosen->name, g.name);
        }
      }
    }
  }
}

TEST(ControlAgentName, FallbacksAndCutAtSixtyScalars) {
  // In UTF-8 this letter takes two bytes, so the 100 letters are 200 bytes and the expected 60 are
  // 120. A cut at 60 bytes would leave only 30 letters and fail.
  std::string hundred_cyrillic;
  for (int i = 0; i < 100; ++i) hundred_cyrillic += "я";
  std::string sixty_cyrillic;
  for (int i = 0; i < 60; ++i) sixty_cyrillic += "я";
  // One emoji is four bytes in UTF-8 and two units in UTF-16, so 61 of them tell a count of
  // scalars from both other counts. The string of exactly 60 checks the edge: it must come back
  // whole.
  std::string emoji_61;
  for (int i = 0; i < 61; ++i) emoji_61 += "🤖";
  std::string emoji_60;
  for (int i = 0; i < 60; ++i) emoji_60 += "🤖";

  struct Case {
    std::string params;
    std::string want;
  };
  // "as" is tried first, then "author", then the fixed name. An empty or non-string "as" is passed
  // over like a missing one, so 5 falls through to "Client". Spaces count as part of the name and
  // are kept.
  const std::vector<Case> cases = {
      {R"({"as":"Helper","author":"Client"})", "Helper"},
      {R"({"as":"","author":"Client"})", "Client"},
      {R"({"as":5,"author":"Client"})", "Client"},
      {R"({"as":""})", "ИИ-агент"},
      {"none", "ИИ-агент"},
      {R"({"as":"  padded  "})", "  padded  "},
      {R"({"as":")" + std::string(100, 'a') + "\"}", std::string(60, 'a')},
      {R"({"as":")" + hundred_cyrillic + "\"}", sixty_cyrillic},
      {R"({"as":")" + emoji_61 + "\"}", emoji_60},
      {R"({"as":")" + emoji_60 + "\"}", emoji_60},
  };
  for (const auto& c : cases) {
    // The trace shows just the start of the params, since some cases run to hundreds of bytes.
    SCOPED_TRACE(c.params.substr(0, 40));
    EXPECT_EQ(with_params(c.params, [](const json::Value* p) { return control_agent_name(p); }), c.want);
  }
}

}  // namespace
}  // namespace qf::test
