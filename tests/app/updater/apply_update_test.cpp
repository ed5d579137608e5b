// Installing the pending update against the test relay: the checks before
// anything is written, the private folder, the start of the installer in a
// session of its own, the exit after it, and one installation at a time.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/storage/atomic_file.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "updater_fixture.h"

namespace qf::test {
namespace {

namespace fs = std::filesystem;
namespace updater = app::updater;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool empty_or_missing(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

// Puts a folder of another user at `dir`. Root gives a new folder away. Root
// of a user namespace (the tests of an ordinary user) has no other user id to
// give it to, so chown fails with EINVAL; it mounts a folder of a user
// outside the namespace there instead: /usr, which it may read but not
// change, in the namespace's own mount table, which the host never sees.
// There the kernel refuses to change that folder's mode as well, so only
// root's run shows that the owner check itself refuses it.
// Returns whether a mount was made (and must be undone).
bool plant_foreign_folder(const fs::path& dir) {
  fs::create_directory(dir);
  if (::chown(dir.c_str(), 65534, 65534) == 0) return false;
  EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
  const char* const foreign = "/usr";
  struct stat st {};
  EXPECT_EQ(::stat(foreign, &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid != ::geteuid()) << foreign << " is no folder of another user";
  EXPECT_EQ(::mount(foreign, dir.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  return true;
}

TEST_F(UpdaterTest, RefusedDownloadsWriteNothing) {
  connect();
  struct Case {
    UpdateFault check_fault;  // while the offer is checked
    UpdateFault get_fault;    // while the installer is fetched
    std::optional<std::string> relay_error;
    std::string error;
    const char* why;
  };
  const std::string rejected(updater::kDownloadRejected);
  const Case cases[] = {
      {UpdateFault::kNone, UpdateFault::kNone, "installer withdrawn", "installer withdrawn",
       "the relay's error passes through"},
      {UpdateFault::kNone, UpdateFault::kShortPayload, std::nullopt, rejected, "one byte short"},
      {UpdateFault::kNone, UpdateFault::kDifferentBytes, std::nullopt, rejected, "one byte changed"},
      {UpdateFault::kUppercaseSha256, UpdateFault::kNone, std::nullopt, rejected,
       "an uppercase digest, signed as offered, never matches"},
      {UpdateFault::kNone, UpdateFault::kCrossedKind, std::nullopt, std::string(updater::kUnexpectedAnswer),
       "another kind of answer"},
      {UpdateFault::kNone, UpdateFault::kOtherKind, std::nullopt, "unexpected", "a relay status with its text"},
  };
  relay->set_update_offer("linux", script_offer("0.15.0", "#!/bin/sh\nexit 0\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    relay->set_update_error(std::nullopt);
    relay->set_update_fault(c.check_fault);
    ASSERT_TRUE(check());
    relay->set_update_fault(c.get_fault);
    relay->set_update_error(c.relay_error);
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_TRUE(empty_or_missing(install_dir()));
    EXPECT_TRUE(updater::pending_update(*device->state)) << "the offer stays pending";
  }
  EXPECT_TRUE(device->shell.exit_codes().empty());
}

TEST_F(UpdaterTest, NoPendingUpdateAsksNothing) {
  connect();
  EXPECT_EQ(call("install_update"), (CommandAnswer{false, json_text(updater::kNoUpdate)}));
  // A later question reaches the relay, so an earlier download request would
  // have been recorded before it.
  ASSERT_TRUE(check());
  ASSERT_TRUE(relay->wait_frame(kIdA, "relay_update_check"));
  EXPECT_EQ(relay->count(kIdA, "relay_update_get"), 0u);
  EXPECT_FALSE(fs::exists(install_dir()));
}

TEST_F(UpdaterTest, InstallerStartsFromThePrivateFolderAndTheAppExits) {
  LogCapture log("updater");
  connect();
  const fs::path marker = device->folder / "marker";
  // The installer writes its pid and its session id: a session of its own
  // means the two are equal.
  const std::string script = "#!/bin/sh\nread -r pid comm state ppid pgrp sid rest < /proc/$$/stat\necho \"$pid $sid $#\" > '" +
                             marker.string() + ".tmp'\nmv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
  relay->set_update_offer("linux", script_offer("0.15.0", script, "../../Setup 1.2.sh"));
  ASSERT_TRUE(check());

  // What an earlier run left is cleared first.
  fs::create_directories(install_dir() / "old");
  write_file(install_dir() / "old" / "f", "x");
  write_file(install_dir() / "....Setup1.2.sh", "stale");

  EXPECT_EQ(call("install_update"), (CommandAnswer{true, "null"}));
  const fs::path path = install_dir() / "....Setup1.2.sh";
  EXPECT_EQ(mode_of(path), 0700u);
  EXPECT_EQ(mode_of(install_dir()), 0700u);
  EXPECT_EQ(read_text(path), script);
  EXPECT_FALSE(fs::exists(install_dir() / "old"));
  EXPECT_TRUE(log.contains("info", "update 0.15.0 downloaded to " + path.string()));

  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 10s));
  std::istringstream fields(read_text(marker));
  std::string pid, sid, args;
  fields >> pid >> sid >> args;
  EXPECT_EQ(pid, sid) << "started in a session of its own";
  EXPECT_EQ(args, "0") << "no arguments";

  ASSERT_TRUE(eventually([&] { return !device->shell.exit_codes().empty(); }, 10s));
  EXPECT_EQ(device->shell.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(updater::pending_update(*device->state));
}

TEST_F(UpdaterTest, PlantedLinkOrForeignFolderIsRefusedNotFollowed) {
  connect();
  relay->set_update_offer("linux", script_offer("0.15.0", "#!/bin/sh\nexit 0\n"));
  ASSERT_TRUE(check());
  const fs::path root = install_dir().parent_path();
  const fs::path elsewhere = device->folder / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep", "x");
  struct Case {
    std::function<void()> plant;
    std::vector<std::string> errors;  // either text
    const char* why;
  };
  std::vector<Case> cases = {
      {[&] { fs::create_directory_symlink(elsewhere, install_dir()); },
       {app::storage::os_error_text(ENOTDIR), app::storage::os_error_text(ELOOP)},
       "a link to another folder"},
  };
  bool mounted = false;
  if (::geteuid() == 0) {
    cases.push_back({[&] { mounted = plant_foreign_folder(install_dir()); },
                     {app::storage::os_error_text(EPERM)},
                     "a folder of another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::create_directories(root);
    fs::remove_all(install_dir());
    c.plant();
    auto installed = install();
    if (mounted) {
      EXPECT_EQ(::umount2(install_dir().c_str(), MNT_DETACH), 0) << std::strerror(errno);
      mounted = false;
    }
    ASSERT_FALSE(installed);
    EXPECT_TRUE(std::find(c.errors.begin(), c.errors.end(), installed.error()) != c.errors.end())
        << installed.error();
    EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  }
  fs::remove_all(install_dir());
  EXPECT_TRUE(device->shell.exit_codes().empty());
}

TEST_F(UpdaterTest, OneInstallationAtATime) {
  connect();
  relay->set_update_offer("linux", script_offer("0.15.0", "#!/bin/sh\nexit 0\n"));
  ASSERT_TRUE(check());
  relay->set_update_fault(UpdateFault::kNoAnswer);
  const auto from = relay->mark();
  auto first = asio::co_spawn(runtime.io(), updater::install_update(device->handle()), asio::use_future);
  // The first run is waiting for its download.
  ASSERT_TRUE(relay->wait_frame(kIdA, "relay_update_get", 10s, from));
  EXPECT_EQ(call("install_update"), (CommandAnswer{false, json_text(updater::kAlreadyInstalling)}));

  // The first ends when the connection does; then a new run may start.
  relay->close_session(kIdA);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "связь с сервером прервалась");
  ASSERT_TRUE(eventually([&] { return app::relay::relay_connected(*device->state); }, 20s));
  relay->set_update_fault(UpdateFault::kShortPayload);
  auto again = install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), updater::kDownloadRejected);
}

}  // namespace
}  // namespace qf::test
