// The private folders inside a shared temporary folder: what is accepted,
// what is narrowed, and what is refused without being followed.
#include "app/platform/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"

namespace qf::app::platform {
namespace {

namespace fs = std::filesystem;

// lstat looks at the link itself, so a link to a private folder is not taken for one. The mask
// keeps the setuid, setgid and sticky bits, which means that a comparison with 0700 rules those
// out too. If the call fails, the zeroed struct gives 0, which matches no expected mode.
unsigned dir_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PrivateDir, FoldersAreOursAloneAndLinksAreRefused) {
  test::TempFolder tmp;
  const fs::path target = tmp / "target";
  fs::create_directories(target);
  // The mode is 0750 on purpose: had a link been followed and its target narrowed to 0700, the
  // last check of the test would see it.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  struct Case {
    // Puts in place whatever ensure_private_dir is to find at the path, or leaves the path empty.
    std::function<void(const fs::path&)> prepare;
    int error;  // 0: accepted
    const char* why;
  };
  const Case cases[] = {
      {[](const fs::path&) {}, 0, "created when missing"},
      {[](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms::all); }, 0,
       "an existing folder of ours with wider rights is narrowed"},
      {[&](const fs::path& p) { fs::create_directory_symlink(target, p); }, ENOTDIR, "a link to a folder"},
      {[&](const fs::path& p) { fs::create_symlink(tmp / "nowhere", p); }, ENOTDIR, "a dangling link"},
      {[](const fs::path& p) { test::write_file(p, "x"); }, ENOTDIR, "a file in the way"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh name for each case, d0, d1 and so on, so that nothing left by one case stands in the
    // way of the next.
    const fs::path p = tmp / ("d" + std::to_string(n++));
    c.prepare(p);
    auto ok = ensure_private_dir(p);
    if (c.error == 0) {
      // The error is an errno value, which is why it can be compared with ENOTDIR and ELOOP below.
      ASSERT_TRUE(ok) << ok.error();
      EXPECT_EQ(dir_mode(p), 0700u);
    } else {
      ASSERT_FALSE(ok);
      // A link is refused either as a link or as no folder.
      EXPECT_TRUE(ok.error() == c.error || ok.error() == ELOOP) << ok.error();
    }
  }
  EXPECT_EQ(dir_mode(target), 0750u) << "the link's target was not touched";
}

// The root carries the effective user id, so users who share a temporary folder do not meet in one
// root. A single call creates both the root and the named folder, and each must end up as 0700.
TEST(PrivateDir, RootAndNamedFoldersLiveInTheBase) {
  test::TempFolder tmp;
  auto dir = private_temp_dir(tmp.path(), "Quillfern-copy");
  ASSERT_TRUE(dir);
  const fs::path root = tmp / ("quillfern-" + std::to_string(::geteuid()));
  EXPECT_EQ(*dir, root / "Quillfern-copy");
  EXPECT_EQ(dir_mode(root), 0700u);
  EXPECT_EQ(dir_mode(*dir), 0700u);

  // A name has to be one plain component: "." and ".." would mean the root itself or the folder
  // above it, and a slash would reach a level deeper.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(private_temp_dir(tmp.path(), bad));
  }

  // Two calls with the same parent must give two folders, so that separate uses do not mix their
  // files.
  auto u1 = unique_private_dir(*dir);
  auto u2 = unique_private_dir(*dir);
  ASSERT_TRUE(u1 && u2);
  EXPECT_NE(*u1, *u2);
  EXPECT_EQ(dir_mode(*u1), 0700u);
}

// The root in the user's runtime folder when that folder is a private one of
// ours; any doubt about it sends the root to the temporary folder instead.
TEST(PrivateDir, RootInTheRuntimeFolderOnlyWhenItIsOursAlone) {
  test::TempFolder tmp;
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied at once, as a later setenv may invalidate the pointer from getenv. The
  // optional keeps a variable that was not set apart from one set to nothing.
  const std::optional<std::string> saved = saved_runtime ? std::optional<std::string>(saved_runtime) : std::nullopt;
  const char* saved_tmp_env = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmp = saved_tmp_env ? std::optional<std::string>(saved_tmp_env) : std::nullopt;
  // TMPDIR points into the test's own folder, so that a root falling back to the temporary folder
  // lands there and not in the machine's real one.
  const fs::path temp = tmp / "temp";
  fs::create_directories(temp);
  ::setenv("TMPDIR", temp.c_str(), 1);
  const fs::path in_temp = temp / ("quillfern-" + std::to_string(::geteuid()));

  struct Case {
    // Called inside the loop, just before the variable is set, so the folders are made one case at
    // a time.
    std::function<std::string()> prepare;  // the value of XDG_RUNTIME_DIR
    bool runtime_root;
    const char* why;
  };
  int n = 0;
  auto folder = [&](fs::perms perms) {
    const fs::path p = tmp / ("run" + std::to_string(n++));
    fs::create_directory(p);
    // Set explicitly, because the mode given at creation depends on the umask of whoever runs the
    // test.
    fs::permissions(p, perms);
    return p;
  };
  const Case cases[] = {
      {[&] { return folder(fs::perms::owner_all).string(); }, true, "a private runtime folder"},
      {[&] { return folder(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec).string(); }, false,
       "others may enter it"},
      {[&] {
         // The name is built before folder() raises n, so link and target share a number, link2
         // and run2. The target is a private folder that would be accepted by itself; only the
         // link makes the difference.
         const fs::path link = tmp / ("link" + std::to_string(n));
         fs::create_directory_symlink(folder(fs::perms::owner_all), link);
         return link.string();
       },
       false, "a link"},
      {[&] { return (tmp / "absent").string(); }, false, "missing"},
      {[&] { return std::string("relative/run"); }, false, "not an absolute path"},
      {[&] { return std::string(); }, false, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string runtime = c.prepare();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // An empty base means that the environment decides. The call succeeds in every case: an
    // unsuitable runtime folder changes the place of the root and is not an error.
    auto dir = private_temp_dir({}, "Quillfern-update");
    ASSERT_TRUE(dir) << dir.error();
    // Inside the runtime folder, which belongs to one user, the root has a fixed name; in the
    // temporary folder it needs the user id.
    const fs::path root = c.runtime_root ? fs::path(runtime) / "app.marlicot.desktop" : in_temp;
    EXPECT_EQ(*dir, root / "Quillfern-update");
    EXPECT_EQ(dir_mode(root), 0700u);
  }
  // A given base (tests) is used as it is.
  EXPECT_EQ(*private_temp_root(tmp.path()), tmp / ("quillfern-" + std::to_string(::geteuid())));

  // Both variables belong to the whole process, so they are put back for the tests that run later.
  // One that was not set before is removed, not left empty.
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
  if (saved_tmp) ::setenv("TMPDIR", saved_tmp->c_str(), 1); else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qf::app::platform
