/*
 * Registers the program as the handler of its URL scheme inside a throwaway home folder and
 * compares the files that result. The registration writes through a function it is given, so the
 * tests can record which files it replaces and in what order, or make a write fail. The desktop
 * entry has to be written before mimeapps.list, which refers to it by name. A repeated
 * registration must find everything in place and write nothing.
 */
#include "app/platform/desktop_entry.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/storage/atomic_file.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

using qf::test::read_file;

// A home folder for one case: its data and configuration folders.
struct TempHome : qf::test::TempFolder {
  // These are paths only: neither folder is created here, so a registration also has to cope with
  // a home where they are missing.
  qf::app::platform::DesktopFolders folders() const { return {path() / "data", path() / "config"}; }
};

// The program's atomic write, recording which files it replaced.
struct RecordingReplace {
  // Targets in the order of the calls, each noted before its write is tried.
  std::vector<fs::path> replaced;
  // The returned function keeps a pointer to this object, which must stay alive and in place for
  // as long as the function is used. The write's own result is passed back unchanged.
  qf::app::platform::ReplaceFile fn() {
    return [this](const fs::path& target, std::string_view bytes) {
      replaced.push_back(target);
      return qf::app::storage::write_file_atomic(target, bytes);
    };
  }
};

TEST(DesktopEntry, ExecLineQuotesThePath) {
  struct Case {
    std::string exe;
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/bin/quillfern", R"("/usr/bin/quillfern" %u)"},
      {"/opt/my apps/quillfern", R"("/opt/my apps/quillfern" %u)"},
      {"/tmp/a\"b$c`d\\e", R"("/tmp/a\\"b\\$c\\`d\\\\e" %u)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(qf::app::platform::desktop_exec_line(c.exe), c.expected);
  }
}

// The handler's line belongs to [Default Applications]. An existing line for the scheme is changed
// where it stands, so the key never appears twice; otherwise the line goes to the end of that
// section, ahead of the next header. Other lines keep their text and order.
TEST(DesktopEntry, RegistersTheSchemeAndKeepsOtherAssociations) {
  struct Case {
    const char* why;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"no file yet", "", "[Default Applications]\nx-scheme-handler/quillfern=quillfern.desktop\n"},
      {"other sections and handlers kept",
       "[Added Associations]\ntext/plain=a.desktop;\n[Default Applications]\ntext/html=b.desktop\n",
       "[Added Associations]\ntext/plain=a.desktop;\n[Default Applications]\ntext/html=b.desktop\n"
       "x-scheme-handler/quillfern=quillfern.desktop\n"},
      {"an older handler replaced in place",
       "[Default Applications]\nx-scheme-handler/quillfern=old.desktop\ntext/html=b.desktop\n[Other]\nk=v\n",
       "[Default Applications]\nx-scheme-handler/quillfern=quillfern.desktop\ntext/html=b.desktop\n[Other]\nk=v\n"},
      {"placed before the next section",
       "[Default Applications]\ntext/html=b.desktop\n[Removed Associations]\nx=y\n",
       "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/quillfern=quillfern.desktop\n"
       "[Removed Associations]\nx=y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempHome home;
    auto f = home.folders();
    // With no earlier text the file and its folder are left out altogether, so the registration
    // has to create both.
    if (!c.before.empty()) {
      fs::create_directories(f.config_home);
      qf::test::write_file(f.config_home / "mimeapps.list", c.before);
    }
    RecordingReplace first;
    ASSERT_TRUE(qf::app::platform::register_url_scheme(f, "quillfern", "/usr/bin/quillfern", first.fn()));
    // Comparing the whole list checks the order as well as the names: entry first, then the list
    // that points to it.
    EXPECT_EQ(first.replaced, (std::vector<fs::path>{f.data_home / "applications" / "quillfern.desktop",
                                                     f.config_home / "mimeapps.list"}));
    EXPECT_EQ(read_file(f.config_home / "mimeapps.list"), c.after);
    std::string entry = read_file(f.data_home / "applications" / "quillfern.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/quillfern;\n"), std::string::npos);
    EXPECT_NE(entry.find("Exec=\"/usr/bin/quillfern\" %u\n"), std::string::npos);
    // A second start writes nothing.
    RecordingReplace again;
    // Having nothing to write still counts as success. The comparison of the list below would also
    // show a handler line added a second time.
    ASSERT_TRUE(qf::app::platform::register_url_scheme(f, "quillfern", "/usr/bin/quillfern", again.fn()));
    EXPECT_TRUE(again.replaced.empty());
    EXPECT_EQ(read_file(f.config_home / "mimeapps.list"), c.after);
  }
}

// A failed replacement is the registration's failure, and the list is not
// touched before the entry is in place.
TEST(DesktopEntry, AFailedWriteIsReported) {
  TempHome home;
  auto f = home.folders();
  int calls = 0;
  auto r = qf::app::platform::register_url_scheme(f, "quillfern", "/usr/bin/quillfern",
                                             [&](const fs::path&, std::string_view) -> qf::Result<void> {
                                               ++calls;
                                               return qf::Error::io("disk full");
                                             });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "disk full");
  // One call means that the registration stopped at the first failure and never tried the list.
  // The replacement writes nothing itself, so the missing file below only rules out a write that
  // went around it.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(f.config_home / "mimeapps.list"));
}

}  // namespace
