/*
 * Checks on real files in a temporary folder that the storage functions replace, create or move a
 * file whole, or leave what was there alone. The fixture gives each test its own folder, with
 * helpers for a file's mode and for the names in the folder, which show leftovers of a write. The
 * tables arrange what is in the way, make one call, then compare both the result and the files on
 * disk. write_file_atomic goes through a temporary name beside the target, while
 * write_private_file and move_to_new_name report a failure as a plain errno value.
 */
#include "app/storage/atomic_file.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/files.h"

namespace fs = std::filesystem;
using qf::app::storage::temp_path_for;
using qf::app::storage::write_file_atomic;
using qf::test::read_file;
using qf::test::write_file;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission, set-id and sticky bits without the file type; st starts zeroed, so a
    // failed stat reads as mode 0.
    return st.st_mode & 07777;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so without the sort a comparison of several names
    // could fail by chance.
    std::sort(out.begin(), out.end());
    return out;
  }

  qf::test::TempFolder folder_;
  // Refers into folder_, so it must stay declared after it: members are initialised in declaration
  // order.
  const fs::path& dir_ = folder_.path();
};

TEST(TempPathFor, ReplacesTheExtensionWithJsonTmp) {
  struct Case {
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"/d/config.json", "/d/config.json.tmp"},
      {"/d/history/history.json", "/d/history/history.json.tmp"},
      {"/d/a.b.json", "/d/a.b.json.tmp"},  // only the last extension is replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(temp_path_for(c.target), fs::path(c.expected));
  }
}

TEST_F(AtomicFileTest, CreatesMissingTargetPrivateAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"a\": 1}"));
  EXPECT_EQ(read_file(target), "{\"a\": 1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, ReplacesExistingTargetWhole) {
  const fs::path target = dir_ / "config.json";
  // Much longer than the new text, so bytes of the old content left behind would show in the
  // comparison.
  write_file(target, std::string(10000, 'x'));
  ASSERT_TRUE(write_file_atomic(target, "short"));
  EXPECT_EQ(read_file(target), "short");
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

// Both ways of waiting for the disk replace the file the same way.
TEST_F(AtomicFileTest, LeftoverTemporaryFileIsTruncatedNarrowedAndMoved) {
  // The second round meets the file written by the first and puts the old text, the stale
  // temporary file and its wider mode back before writing.
  for (const auto flush : {qf::app::storage::Flush::kToDisk, qf::app::storage::Flush::kUntilRestart}) {
    SCOPED_TRACE(static_cast<int>(flush));
    const fs::path target = dir_ / "history.json";
    const fs::path tmp = dir_ / "history.json.tmp";
    write_file(tmp, std::string(5000, 'j'));  // longer than the new content
    ::chmod(tmp.c_str(), 0644);
    write_file(target, "old");
    ASSERT_TRUE(write_file_atomic(target, "new", flush));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(tmp));
  }
}

TEST_F(AtomicFileTest, FailureLeavesTargetUnchanged) {
  struct Case {
    const char* why;
    void (*arrange)(const fs::path& dir);
  };
  const Case cases[] = {
      {"temporary name taken by a folder",
       [](const fs::path& d) { fs::create_directory(d / "config.json.tmp"); }},
      {"rename onto a non-empty folder",
       [](const fs::path& d) {
         // The regular file has to go first, because a folder cannot be created under a name
         // already taken.
         fs::remove(d / "config.json");
         fs::create_directories(d / "config.json" / "inside");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case leaves a folder in the way, so the next one starts from an emptied test folder.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const fs::path target = dir_ / "config.json";
    write_file(target, "previous");
    c.arrange(dir_);
    auto r = write_file_atomic(target, "next");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(qf::Error::Code::kIo));
    EXPECT_NE(r.error().detail().find("(os error "), std::string::npos) << r.error().detail();
    // In the second case the target is a folder, so there is text to compare only while it is a
    // regular file.
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read_file(target), "previous");
    }
  }
}

TEST_F(AtomicFileTest, MissingFolderFails) {
  auto r = write_file_atomic(dir_ / "nope" / "config.json", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail().find("No such file or directory (os error 2)"), std::string::npos)
      << r.error().detail();
}

}  // namespace

namespace {

TEST_F(AtomicFileTest, JsonDocumentsArePrettyWithoutFinalLineBreakAndUtf8Only) {
  const fs::path target = dir_ / "history.json";
  auto list = qf::json::list_of(qf::json::default_codec<std::string>());
  ASSERT_TRUE(qf::app::storage::write_json_atomic(target, list, std::vector<std::string>{"a\tb", "ё"}));
  EXPECT_EQ(read_file(target), "[\n  \"a\\tb\",\n  \"ё\"\n]");
  ASSERT_TRUE(qf::app::storage::write_json_atomic(target, qf::json::Value::object()));
  EXPECT_EQ(read_file(target), "{}");

  // Text the strict reader would refuse is never written.
  auto bad = qf::app::storage::write_json_atomic(target, list, std::vector<std::string>{"cut \xD0"});
  ASSERT_FALSE(bad);
  // The byte 0xD0 starts a two-byte UTF-8 character whose second byte is absent; the refusal
  // leaves the "{}" of the write before.
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(names(), std::vector<std::string>{"history.json"});
}

// How a private file is made: the mode asked (never more than the owner's
// rights), replacing or refusing what is there, and never through a link.
TEST_F(AtomicFileTest, PrivateFileModesExclusiveCreationAndLinks) {
  using qf::app::storage::PrivateFileOptions;
  using qf::app::storage::write_private_file;
  write_file(dir_ / "target", "untouched");
  struct Case {
    const char* existing;  // nullptr: nothing; "link": a link to "target"; else a file with this text
    PrivateFileOptions options;
    int error;  // 0: written
    // 0 skips the check, since mode_of follows a link and would report the mode of "target".
    mode_t mode;
    const char* why;
  };
  const Case cases[] = {
      {nullptr, {}, 0, 0600, "new, the default mode"},
      {nullptr, {.mode = 0700, .exclusive = true}, 0, 0700, "new program file"},
      {nullptr, {.mode = 0777}, 0, 0700, "group and other rights are never given"},
      {"old", {.mode = 0700}, 0, 0700, "replaced, its mode changed"},
      {"old", {.mode = 0700, .exclusive = true}, EEXIST, 0600, "exclusive: an existing file is an error"},
      {"link", {}, ELOOP, 0, "a link is not followed"},
      {"link", {.mode = 0700, .exclusive = true}, EEXIST, 0, "nor with exclusive creation"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path p = dir_ / ("f" + std::to_string(n++));
    if (c.existing != nullptr && std::string(c.existing) == "link") {
      fs::create_symlink(dir_ / "target", p);
    } else if (c.existing != nullptr) {
      write_file(p, c.existing);
      // Sets 0600 whatever the umask, so the exclusive case can show that the mode was left alone
      // and the replacing case that it changed.
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    }
    auto written = write_private_file(p, "new bytes", c.options);
    if (c.error == 0) {
      ASSERT_TRUE(written.has_value()) << written.error();
      EXPECT_EQ(read_file(p), "new bytes");
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), c.error);
    }
    if (c.mode != 0) {
      EXPECT_EQ(mode_of(p), c.mode);
    }
  }
  // The link cases point at this file, so a write through either link would show here.
  EXPECT_EQ(read_file(dir_ / "target"), "untouched");
}

// A file moved to a new name lands only where nothing is: whatever is at
// the name (a file, a link, a folder) stays, the move fails with EEXIST and
// the file keeps its old name.
TEST_F(AtomicFileTest, MoveToNewNameNeverReplaces) {
  using qf::app::storage::move_to_new_name;
  write_file(dir_ / "target", "untouched");
  struct Case {
    const char* existing;  // nullptr: nothing; "link": a link to "target"; "folder"; else a file with this text
    int error;             // 0: moved
  };
  const Case cases[] = {
      {nullptr, 0},
      {"an earlier file", EEXIST},
      {"link", EEXIST},
      {"folder", EEXIST},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing == nullptr ? "nothing" : c.existing);
    const fs::path from = dir_ / ("from" + std::to_string(n));
    // The number moves on only here, after from has used it, so both names of a case carry the
    // same one.
    const fs::path to = dir_ / ("to" + std::to_string(n++));
    write_file(from, "new bytes");
    const std::string existing = c.existing == nullptr ? "" : c.existing;
    if (existing == "link") {
      fs::create_symlink(dir_ / "target", to);
    } else if (existing == "folder") {
      fs::create_directory(to);
    } else if (!existing.empty()) {
      write_file(to, existing);
    }
    // With nothing at the name lstat fails and this stays zeroed; that case continues the loop
    // before the comparison with it.
    struct stat before {};
    ::lstat(to.c_str(), &before);

    auto moved = move_to_new_name(from, to);
    if (c.error == 0) {
      ASSERT_TRUE(moved.has_value()) << moved.error();
      EXPECT_EQ(read_file(to), "new bytes");
      EXPECT_FALSE(fs::exists(from));
      continue;
    }
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), c.error);
    EXPECT_EQ(read_file(from), "new bytes") << "the file keeps its name";
    struct stat after {};
    ASSERT_EQ(::lstat(to.c_str(), &after), 0);
    // lstat looks at a link itself, so an equal inode number shows that the link, folder or file
    // is the same one, not another put in its place.
    EXPECT_EQ(after.st_ino, before.st_ino) << "what was at the name was replaced";
    // A link would be read through to "target", and a folder has no text to read.
    if (existing != "link" && existing != "folder") {
      EXPECT_EQ(read_file(to), existing);
    }
  }
  EXPECT_EQ(read_file(dir_ / "target"), "untouched");
}

}  // namespace
