// The native command table and the page's table (ui/src/bridge/commands.js)
// name the same commands with the same argument keys, in the same order, and
// the same sync/async kind. A drift between them is a command the page calls
// that the native side refuses, or arguments read under the wrong key.
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/device/device.h"

namespace qf::app {
namespace {

// The common form both tables are reduced to before they are compared. The order of `keys` is part
// of the value, so the same keys in another order count as a difference.
struct Row {
  std::string name;
  bool async = false;
  std::vector<std::string> keys;
};

// Native commands the page table leaves out on purpose, each with the reason.
struct NativeOnly {
  std::string name;
  // For the reader only: the comparison uses just the name, so an empty reason changes no result.
  std::string why;
};

// A native command that the page does not list needs an entry here, or the drift test fails. An
// entry has to go again once the page gains the command or the native table drops it, as both are
// reported too.
const std::vector<NativeOnly> kNativeOnly = {
    {"send_chat_file", "raw body upload, sent by NativeBridge.sendChatFile"},
    {"send_chat_file_b64", "Base64 upload of mobile hosts, sent by NativeBridge.sendChatFile"},
    {"show_main", "invoked by the pet window directly, not through NativeBridge"},
};

// Puts a comma before each key but the first: {"deviceId", "alias"} becomes [deviceId,alias], and
// no keys become [].
std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ",") + k;
  return "[" + out + "]";
}

// Every difference between the two tables, one text per difference, in the
// native table's order, then the page's leftovers.
std::vector<std::string> table_drift(const std::vector<Row>& native, const std::vector<Row>& page,
                                     const std::vector<NativeOnly>& native_only) {
  std::vector<std::string> out;
  // The pointers lead into `page`, which must stay unchanged while the map is in use.
  std::map<std::string, const Row*> by_name;
  for (const Row& r : page) {
    // emplace keeps the first row of a name, so a repeated row is reported here and its keys and
    // kind are not compared. These texts come ahead of those for the native rows.
    if (!by_name.emplace(r.name, &r).second) out.push_back(r.name + ": twice in the page table");
  }
  std::set<std::string> exempt;
  for (const auto& e : native_only) exempt.insert(e.name);
  std::set<std::string> seen;
  for (const Row& n : native) {
    // Recorded before the exemption is looked at, so exempt names count as native too. Otherwise
    // the last two loops would call them stale entries or names found only on the page.
    seen.insert(n.name);
    auto it = by_name.find(n.name);
    // An exempt command may be absent from the page, so this comes before the missing-row check.
    // If the page does have it, that one text is enough and keys and kind are not compared.
    if (exempt.contains(n.name)) {
      if (it != by_name.end()) out.push_back(n.name + ": in the page table although listed as native only");
      continue;
    }
    if (it == by_name.end()) {
      out.push_back(n.name + ": only in the native table");
      continue;
    }
    const Row& p = *it->second;
    if (n.keys != p.keys) out.push_back(n.name + ": keys " + joined(n.keys) + " native, " + joined(p.keys) + " page");
    // Checked independently of the keys, so a command that differs in both gives two texts.
    if (n.async != p.async) {
      out.push_back(n.name + ": " + (n.async ? "async" : "sync") + " native, " + (p.async ? "async" : "sync") +
                    " page");
    }
  }
  for (const auto& e : native_only) {
    // Catches an exemption that outlived its command. Left in place, it would excuse a later
    // command of the same name without anyone deciding so.
    if (!seen.contains(e.name)) out.push_back(e.name + ": listed as native only but not in the native table");
  }
  for (const Row& p : page) {
    if (!seen.contains(p.name)) out.push_back(p.name + ": only in the page table");
  }
  return out;
}

std::vector<Row> native_rows() {
  std::vector<Row> rows;
  for (const auto& spec : product_command_table()) {
    // Any kind other than kAsync counts as sync. Name and keys are copied into strings, so the
    // rows do not depend on the lifetime of the table's own text.
    Row r{std::string(spec.name), spec.kind == commands::CommandKind::kAsync, {}};
    for (const auto& arg : spec.arg_specs()) r.keys.emplace_back(arg.key);
    rows.push_back(std::move(r));
  }
  return rows;
}

// The rows of `export const COMMANDS = [ ... ];`, one per line:
//   ['name', ['key', ...]],   or   ['name', ['key', ...], 'async'],
// A line inside the block that is not a row is reported in `errors`.
std::vector<Row> page_rows(const std::string& source, std::vector<std::string>& errors) {
  // The layout is strict: one space after each comma, and a comma after the closing bracket, even
  // on the last row. A blank line or a comment inside the block therefore counts as an error. The
  // third group takes part only when 'async' is there, and that is how the kind is read.
  static const std::regex kRow(R"(^\s*\['([a-z0-9_]+)', \[([^\]]*)\](, 'async')?\],\s*$)");
  static const std::regex kKey(R"('([A-Za-z0-9]+)')");
  std::vector<Row> rows;
  std::istringstream in(source);
  std::string line;
  bool inside = false;
  bool closed = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line.starts_with("export const COMMANDS = [");
      continue;
    }
    // The end is recognised only at the start of a line, and reading stops there, so later arrays
    // in the same source are not taken for commands.
    if (line.starts_with("];")) {
      closed = true;
      break;
    }
    std::smatch m;
    if (!std::regex_match(line, m, kRow)) {
      // Reading goes on after a bad line, so one run reports all of them and still returns the
      // good rows.
      errors.push_back("not a row: " + line);
      continue;
    }
    Row r{m[1].str(), m[3].matched, {}};
    // The regex iterator keeps positions inside this string, so it needs a named copy that
    // outlives the loop, not a temporary.
    const std::string keys = m[2].str();
    for (auto k = std::sregex_iterator(keys.begin(), keys.end(), kKey); k != std::sregex_iterator(); ++k) {
      r.keys.push_back((*k)[1].str());
    }
    // Whatever the key pattern skipped is a key this parser cannot read.
    std::string rebuilt;
    // Writes the keys back in the expected layout and compares the text. For ['group-id'] the key
    // pattern finds nothing, so the rebuilt text is empty and differs from the source. Keys
    // separated without a space differ as well.
    for (const auto& k : r.keys) rebuilt += (rebuilt.empty() ? "'" : ", '") + k + "'";
    if (rebuilt != keys) errors.push_back("unreadable keys: " + line);
    // The row is kept even when its keys were unreadable, so the command is not also reported as
    // missing from the page.
    rows.push_back(std::move(r));
  }
  // Covers both a block that never starts and one that never ends.
  if (!closed) errors.push_back("no complete COMMANDS block");
  return rows;
}

TEST(CommandTableDrift, PageAndNativeTablesAgree) {
  std::ifstream file(QF_PAGE_COMMANDS_JS);
  ASSERT_TRUE(file) << "cannot read " << QF_PAGE_COMMANDS_JS;
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> errors;
  const auto page = page_rows(text.str(), errors);
  // Parse errors are checked first because a row that was not read would show up below as drift.
  // EXPECT lets the later checks run as well, so one run shows everything.
  EXPECT_EQ(errors, std::vector<std::string>{});
  const auto native = native_rows();
  // Also catches a name listed twice in the native table. Both rows would match the same page row,
  // and table_drift gives no text for that.
  EXPECT_EQ(page.size() + kNativeOnly.size(), native.size());
  EXPECT_EQ(table_drift(native, page, kNativeOnly), std::vector<std::string>{});
}

TEST(CommandTableDrift, EveryKindOfDriftIsReported) {
  // show_main has to stay last, because page_with drops the final row to get a matching page. The
  // cases also rely on the positions: 1 is join_group and 2 is set_member_alias.
  const std::vector<Row> native = {
      {"get_state", false, {}},
      {"join_group", true, {"code"}},
      {"set_member_alias", false, {"deviceId", "alias"}},
      {"show_main", false, {}},
  };
  const std::vector<NativeOnly> exempt = {{"show_main", "test"}};
  // Each call starts from a fresh copy of the native rows, so a change made for one case does not
  // leak into the next.
  auto page_with = [&](auto change) {
    std::vector<Row> page(native.begin(), native.end() - 1);
    change(page);
    return page;
  };
  struct Case {
    const char* why;
    std::vector<Row> page;
    std::vector<NativeOnly> exempt;
    std::vector<std::string> drift;
  };
  const Case cases[] = {
      {"the same tables", page_with([](auto&) {}), exempt, {}},
      {"a name added to the native table only", page_with([](auto& p) { p.pop_back(); }), exempt,
       {"set_member_alias: only in the native table"}},
      {"a name added to the page table only", page_with([](auto& p) { p.push_back({"get_sounds", false, {}}); }),
       exempt, {"get_sounds: only in the page table"}},
      {"a changed key", page_with([](auto& p) { p[2].keys[1] = "name"; }), exempt,
       {"set_member_alias: keys [deviceId,alias] native, [deviceId,name] page"}},
      {"keys in another order", page_with([](auto& p) { std::swap(p[2].keys[0], p[2].keys[1]); }), exempt,
       {"set_member_alias: keys [deviceId,alias] native, [alias,deviceId] page"}},
      {"a changed kind", page_with([](auto& p) { p[1].async = false; }), exempt,
       {"join_group: async native, sync page"}},
      {"a name twice in the page table", page_with([](auto& p) { p.push_back(p[0]); }), exempt,
       {"get_state: twice in the page table"}},
      {"a native-only command that the page gained", page_with([](auto& p) { p.push_back({"show_main", false, {}}); }),
       exempt, {"show_main: in the page table although listed as native only"}},
      {"a native-only command without its reason listed", page_with([](auto&) {}), {},
       {"show_main: only in the native table"}},
      {"a stale native-only entry", page_with([](auto&) {}), {{"show_main", ""}, {"gone", ""}},
       {"gone: listed as native only but not in the native table"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The whole list is compared, so a case also fails when its one change sets off a second,
    // unwanted text.
    EXPECT_EQ(table_drift(native, c.page, c.exempt), c.drift);
  }
}

TEST(CommandTableDrift, PageRowsParse) {
  struct Case {
    const char* why;
    std::string source;
    std::vector<std::string> names;
    std::vector<std::string> errors;
  };
  // The comment line before the block must be skipped without an error: lines count as rows only
  // after the opening line.
  const std::string head = "// x\nexport const COMMANDS = [\n";
  const Case cases[] = {
      {"sync, async, no keys, several keys",
       head + "  ['get_state', []],\n  ['join_group', ['code'], 'async'],\n  ['react_chat', ['groupId', 'id']],\n];\n",
       {"get_state", "join_group", "react_chat"}, {}},
      {"a row the parser cannot read", head + "  ['get_state', []],\n  COMMAND('x'),\n];\n", {"get_state"},
       {"not a row:   COMMAND('x'),"}},
      {"a key with an unexpected character", head + "  ['get_chat', ['group-id']],\n];\n", {"get_chat"},
       {"unreadable keys:   ['get_chat', ['group-id']],"}},
      {"a block that never ends", head + "  ['get_state', []],\n", {"get_state"}, {"no complete COMMANDS block"}},
      {"no block at all", "export const EVENTS = [\n];\n", {}, {"no complete COMMANDS block"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Fresh for each case, since page_rows only appends to the list it is given.
    std::vector<std::string> errors;
    std::vector<std::string> names;
    const auto rows = page_rows(c.source, errors);
    for (const auto& r : rows) names.push_back(r.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(errors, c.errors);
  }
  // The cases above compare names and errors only. This row checks the rest of what is parsed: the
  // async mark and the keys in source order.
  std::vector<std::string> errors;
  const auto rows = page_rows(head + "  ['join_group', ['groupId', 'code'], 'async'],\n];\n", errors);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].async);
  EXPECT_EQ(rows[0].keys, (std::vector<std::string>{"groupId", "code"}));
}

}  // namespace
}  // namespace qf::app
