/*
 * Checks which window may call which built-in operation. permission_table() maps an operation name
 * to its grants, and decide() looks for a grant whose window or webview pattern matches the
 * caller, refusing pages that are not local and operations on the denied list. allow_builtin() is
 * the short form for the built-in table and is held to the same answers. Application commands
 * follow a simpler rule: the page has to be local.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/manifest/permissions.h"

namespace qf::app::manifest {
namespace {

// Pins the table by its counts, so a grant added or lost by accident fails here even if no
// decision case names it.
TEST(Permissions, TableShape) {
  const auto& t = permission_table();
  EXPECT_EQ(t.granted.size(), 102u);
  EXPECT_TRUE(t.denied.empty());
  std::size_t grants = 0;
  std::set<std::string> modules;
  for (const auto& [op, list] : t.granted) {
    SCOPED_TRACE(op);
    grants += list.size();
    // The part before the first dot is the module: window.minimize belongs to window.
    modules.insert(op.substr(0, op.find('.')));
    for (const auto& g : list) {
      EXPECT_TRUE(g.local_only);
      EXPECT_EQ(g.windows, (std::vector<std::string>{"main", "pet", "petfloor"}));
      EXPECT_TRUE(g.webviews.empty());
    }
    // These two operations hold two grants each and the other 100 hold one, which gives the 104
    // checked below.
    bool doubled = op == "window.cursorPosition" || op == "window.internalToggleMaximize";
    EXPECT_EQ(list.size(), doubled ? 2u : 1u);
  }
  EXPECT_EQ(grants, 104u);
  EXPECT_EQ(modules, (std::set<std::string>{"app", "deepLink", "dialog", "event", "image", "menu", "path",
                                            "resources", "tray", "webview", "window"}));
  std::map<std::string, std::size_t> per_module;
  // The five modules checked below add up to 86, leaving 16 operations for the other six. For a
  // module that is missing, operator[] yields 0 and the comparison fails.
  for (const auto& [op, list] : t.granted) ++per_module[op.substr(0, op.find('.'))];
  EXPECT_EQ(per_module["window"], 36u);
  EXPECT_EQ(per_module["menu"], 22u);
  EXPECT_EQ(per_module["tray"], 12u);
  EXPECT_EQ(per_module["app"], 8u);
  EXPECT_EQ(per_module["path"], 8u);
}

TEST(Permissions, Decisions) {
  struct Case {
    std::string op;
    std::string label;
    bool local;
    bool allowed;
  };
  // An operation absent from the table is refused. Labels have to match in full and in case, so
  // Main, mainx and main with a trailing space are turned away.
  const Case cases[] = {
      // The title bar of the main window.
      {"window.minimize", "main", true, true},
      {"window.toggleMaximize", "main", true, true},
      {"window.close", "main", true, true},
      {"window.startDragging", "main", true, true},
      {"window.internalToggleMaximize", "main", true, true},
      // The same from a window of another label.
      {"window.minimize", "other", true, false},
      {"window.close", "", true, false},
      {"window.minimize", "Main", true, false},
      {"window.minimize", "main ", true, false},
      {"window.minimize", "mainx", true, false},
      // The pet windows' movement, which "main" holds as well.
      {"window.setPosition", "pet", true, true},
      {"window.setSize", "petfloor", true, true},
      {"window.setIgnoreCursorEvents", "pet", true, true},
      {"window.cursorPosition", "petfloor", true, true},
      {"window.primaryMonitor", "main", true, true},
      {"window.setPosition", "main", true, true},
      {"window.setTheme", "main", true, true},
      {"event.listen", "petfloor", true, true},
      {"event.listen", "other", true, false},
      {"app.version", "main", true, true},
      {"deepLink.current", "main", true, true},
      {"dialog.open", "main", true, true},
      // Never granted, to any window.
      {"window.show", "main", true, false},
      {"window.hide", "main", true, false},
      {"window.setFocus", "main", true, false},
      {"window.unminimize", "main", true, false},
      {"window.maximize", "main", true, false},
      {"window.center", "main", true, false},
      {"window.setAlwaysOnTop", "main", true, false},
      {"window.setTitle", "main", true, false},
      {"window.setDecorations", "main", true, false},
      {"window.create", "main", true, false},
      {"webview.create", "main", true, false},
      {"opener.openUrl", "main", true, false},
      {"opener.openPath", "main", true, false},
      {"dialog.save", "main", true, false},
      {"dialog.message", "main", true, false},
      {"deepLink.register", "main", true, false},
      {"deepLink.isRegistered", "main", true, false},
      {"get_state", "main", true, false},  // commands never go through this check
      {"", "main", true, false},
      // A page from anywhere else gets nothing.
      {"window.minimize", "main", false, false},
      {"event.listen", "pet", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " from '" + c.label + "'" + (c.local ? "" : " (remote page)"));
    EXPECT_EQ(allow_builtin(c.op, c.label, c.local), c.allowed);
    // Using one label for both window and webview changes nothing, since the table's grants name
    // no webviews.
    EXPECT_EQ(decide(permission_table(), CallKind::kBuiltin, c.op, c.label, c.label, c.local), c.allowed);
  }
}

// get_state passes from the unlisted window other, though Decisions shows the same name refused as
// a built-in. A page that is not local is refused even for a name the table grants.
TEST(Permissions, AppCommandsNeedOnlyALocalPage) {
  const auto& t = permission_table();
  EXPECT_TRUE(decide(t, CallKind::kAppCommand, "get_state", "other", "other", true));
  EXPECT_TRUE(decide(t, CallKind::kAppCommand, "send_chat_text", "main", "main", true));
  EXPECT_FALSE(decide(t, CallKind::kAppCommand, "get_state", "main", "main", false));
  EXPECT_FALSE(decide(t, CallKind::kAppCommand, "window.minimize", "main", "main", false));
}

TEST(Permissions, RefusalText) {
  EXPECT_EQ(refusal_text("window.minimize"), "Command window.minimize not allowed by ACL");
}

// One matching pattern is enough: pet-2 passes by its window, and x passes by its webview panel1.
// The question mark stands for one character, so panel12 fails.
TEST(Permissions, GrantsMatchByWildcardAndWebview) {
  PermissionTable t;
  Grant g;
  g.windows = {"pet-*"};
  g.webviews = {"panel?"};
  t.granted["window.setSize"].push_back(g);
  EXPECT_TRUE(decide(t, CallKind::kBuiltin, "window.setSize", "pet-2", "", true));
  EXPECT_TRUE(decide(t, CallKind::kBuiltin, "window.setSize", "x", "panel1", true));
  EXPECT_FALSE(decide(t, CallKind::kBuiltin, "window.setSize", "x", "panel12", true));
  EXPECT_FALSE(decide(t, CallKind::kBuiltin, "window.setSize", "pet-2", "", false));
  // The denied list wins over a grant: the same call was allowed above.
  t.denied.push_back("window.setSize");
  EXPECT_FALSE(decide(t, CallKind::kBuiltin, "window.setSize", "pet-2", "", true));
}

// A star takes any run of characters, even an empty one, a question mark takes exactly one, and
// the pattern has to cover the whole label. For a*b*c, the label aXbYbZc matches with the stars
// taking X and YbZ, while aXbYbZ fails for want of a final c.
TEST(Permissions, LabelPatterns) {
  struct Case {
    std::string pattern;
    std::string label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},   {"main", "mai", false},  {"main", "mainn", false}, {"*", "", true},
      {"*", "anything", true},  {"pet*", "pet", true},   {"pet*", "petfloor", true}, {"*floor", "petfloor", true},
      {"p?t", "pet", true},     {"p?t", "pt", false},    {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false},
      {"", "", true},           {"", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.label);
    EXPECT_EQ(label_matches(c.pattern, c.label), c.match);
  }
}

}  // namespace
}  // namespace qf::app::manifest
