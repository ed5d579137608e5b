// handle_agent_message: the text and file of a received message, the safe
// file name inside "inbox", repeats, refusals and the folder's cap.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/agents/agents.h"
#include "core/crypto/sha256.h"
#include "support/files.h"
#include "support/state_init.h"

namespace qf::test {
namespace {

namespace fs = std::filesystem;
using namespace app::agents;

// Feeds built metadata and payloads to handle_agent_message and checks what it leaves behind:
// inbox items, the sequence counter and files under "inbox". A payload is the text's bytes
// followed directly by the file's bytes, with text_len marking the cut. A repeat and a new message
// are both answered positively, so the tests watch the counter to tell them apart. The last test
// calls the folder's cap directly, on files it makes itself.
crypto::Bytes bytes_of(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }

// The checksum covers text and file together, so the metadata must be built from the same payload
// that is then handed over. text_len is taken as given and may exceed the payload, which one case
// relies on. Without a file name, bytes after the text do not become a file.
msg::AgentMeta meta_for(std::string id, const crypto::Bytes& payload, std::uint64_t text_len,
                        std::optional<std::string> file_name) {
  msg::AgentMeta m;
  m.id = std::move(id);
  m.channel = "jobs";
  m.created_at = 42;
  m.text_len = text_len;
  m.file_name = std::move(file_name);
  m.sha256 = crypto::sha256_hex(payload);
  return m;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// catches a missing file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own folder and state, so counters and seen ids start afresh. Members are
// built in the order written: the folder must exist before the state is made from it, and is
// removed after the state is gone.
class AgentReceive : public ::testing::Test {
 protected:
  TempFolder folder;
  app::AppState state{state_init(folder.path())};
  // Names the path without creating it; one test puts a plain file there instead.
  fs::path inbox = folder / "inbox";
};

// The saved name is the id's first 8 characters, a dash and the sender's file name, with unsafe
// characters turned into underscores. For "../../../tmp/x" the prefix "../../.." becomes
// ".._.._..", which is a plain name and no longer climbs out of the folder. Counting characters
// matters for the Cyrillic id: 8 bytes would stop after "ёжик", 8 characters reach "ёжик-ёжи".
TEST_F(AgentReceive, SavesTheFileUnderASafeNameInsideInbox) {
  struct Case {
    std::string id;
    std::string name;
    std::string want;  // file name inside "inbox"
    const char* why;
  };
  const std::vector<Case> cases = {
      {"0b1c2d3e-4f50-4617-8899-aabbccddeeff", "../report?.pdf", "0b1c2d3e-.._report_.pdf", "separators and marks"},
      {"11111111-2222", "Отчёт за март.txt", "11111111-Отчёт за март.txt", "Cyrillic letters and spaces stay"},
      {"../../../tmp/x", "a", ".._.._..-a", "an id with .. and / stays inside"},
      {"/etc/passwd-zz", "b", "_etc_pas-b", "an absolute id stays inside"},
      {"ab", "c:\\d", "ab-c__d", "a short id is used whole"},
      {"ёжик-ёжик-ёжик", "e", "ёжик-ёжи-e", "the prefix counts characters, not bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // With text_len 2 the text is "hi" and the file holds the id itself, so each file shows which
    // message wrote it.
    const crypto::Bytes payload = bytes_of("hi" + c.id);
    ASSERT_TRUE(handle_agent_message(state, "Bee", meta_for(c.id, payload, 2, c.name), payload));
    // Reading returns items numbered above the cursor, so the counter less one yields just the
    // newest: after the third message, those above 2.
    const auto items = read_agent_inbox(app::agents::agent_inbox(state), "jobs", app::agents::agent_inbox(state).seq.load() - 1);
    ASSERT_EQ(items.size(), 1u);
    const fs::path want = inbox / c.want;
    EXPECT_EQ(items[0].file_path, want.string());
    // The item keeps the name as it was sent; just the path on disk uses the cleaned one.
    EXPECT_EQ(items[0].file_name, c.name);
    EXPECT_EQ(items[0].file_size, c.id.size());
    EXPECT_EQ(read_file(want), c.id);
    EXPECT_EQ(items[0].text, "hi");
    EXPECT_EQ(items[0].from_device, "Bee");
    EXPECT_EQ(items[0].created_at, 42u);
  }
  // Nothing was written anywhere but in the folder.
  std::size_t files = 0;
  // Counts regular files directly in "inbox": a separator that survived cleaning would put a file
  // in a subfolder and leave the count short.
  for (const auto& e : fs::recursive_directory_iterator(folder.path())) files += e.is_regular_file() && e.path().parent_path() == inbox;
  EXPECT_EQ(files, cases.size());
  EXPECT_FALSE(fs::exists(folder.path().parent_path() / "tmp" / "x"));
}

// The cut comes first and the repair second, on the text alone. In "\xd0\xb9xyz" cut at 1, the
// lone first byte becomes U+FFFD, while the file keeps the raw remaining 4 bytes.
TEST_F(AgentReceive, TextCutsAndRepairs) {
  struct Case {
    std::string payload;
    std::uint64_t text_len;
    std::optional<std::string> file_name;
    std::string want_text;
    std::optional<std::uint64_t> want_size;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"ping", 4, std::nullopt, "ping", std::nullopt, "text only"},
      {"pingEXTRA", 4, std::nullopt, "ping", std::nullopt, "bytes after the text without a file name are ignored"},
      {"ab", 99, std::nullopt, "ab", std::nullopt, "text_len beyond the payload"},
      {"a\xff" "b", 3, std::nullopt, "a\xEF\xBF\xBD" "b", std::nullopt, "bad UTF-8 becomes U+FFFD"},
      {"\xd0\xb9xyz", 1, "f", "\xEF\xBF\xBD", 4, "a cut inside a character"},
      {"FILE", 0, "f", "", 4, "a file alone"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const crypto::Bytes payload = bytes_of(c.payload);
    // A new id for each case, or the second one would be taken for a repeat and not stored.
    ASSERT_TRUE(handle_agent_message(state, "Bee", meta_for("id" + std::to_string(++n), payload, c.text_len, c.file_name), payload));
    const auto items = read_agent_inbox(app::agents::agent_inbox(state), "*", app::agents::agent_inbox(state).seq.load() - 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, c.want_text);
    EXPECT_EQ(items[0].file_size, c.want_size);
    EXPECT_EQ(items[0].file_path.has_value(), c.want_size.has_value());
  }
}

TEST_F(AgentReceive, RepeatsRefusalsAndFailedWrites) {
  const crypto::Bytes payload = bytes_of("hello");
  const auto meta = meta_for("dup-1", payload, 5, std::nullopt);
  ASSERT_TRUE(handle_agent_message(state, "Bee", meta, payload));
  ASSERT_TRUE(handle_agent_message(state, "Bee", meta, payload)) << "a repeat is answered positively";
  EXPECT_EQ(app::agents::agent_inbox(state).seq.load(), 1u) << "and stored once";

  auto bad = meta_for("bad-sum", payload, 5, std::nullopt);
  // Swaps one hex digit for another, so the checksum stays well formed and fails on comparison
  // alone.
  bad.sha256[0] = bad.sha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(handle_agent_message(state, "Bee", bad, payload).error(), "payload checksum mismatch");

  state.agent_access = false;
  EXPECT_EQ(handle_agent_message(state, "Bee", meta_for("off-1", payload, 5, std::nullopt), payload).error(),
            "доступ ИИ-агентов выключен на получателе");
  state.agent_access = true;
  EXPECT_EQ(app::agents::agent_inbox(state).seq.load(), 1u);

  // "inbox" is a file: the write fails, nothing is stored, and a later
  // delivery of the same message is not taken for a repeat.
  std::ofstream(inbox) << "in the way";
  // "he" is the text and "llo" the file, so this message cannot be stored without writing to the
  // folder.
  const auto with_file = meta_for("write-1", payload, 2, "f.txt");
  const auto failed = handle_agent_message(state, "Bee", with_file, payload);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot save file: ")) << failed.error();
  EXPECT_EQ(app::agents::agent_inbox(state).seq.load(), 1u);
  fs::remove(inbox);
  // The same id must be accepted now, and the handler has to create the folder itself.
  ASSERT_TRUE(handle_agent_message(state, "Bee", with_file, payload));
  EXPECT_EQ(app::agents::agent_inbox(state).seq.load(), 2u);
  EXPECT_EQ(read_file(inbox / "write-1-f.txt"), "llo");
}

// The limit applies to the text after repair, not to the payload. Half of 8 MiB in bad bytes is 4
// MiB, but each becomes the 3 bytes of U+FFFD, which makes 12 MiB and a refusal. File bytes do not
// count towards it.
TEST_F(AgentReceive, TextsPastTheLimitAreRefusedAndNotSeen) {
  struct Case {
    std::string payload;
    std::uint64_t text_len;
    std::optional<std::string> file_name;
    bool stored;
    const char* why;
  };
  const std::string longest(kMaxAgentTextBytes, 'x');
  const std::vector<Case> cases = {
      {longest, longest.size(), std::nullopt, true, "a text of exactly 8 MiB"},
      {longest + "x", longest.size() + 1, std::nullopt, false, "one byte more"},
      {longest + "FILE", longest.size() + 1, "f.txt", false, "one byte more, before a file"},
      {std::string(longest.size() / 2, '\xff'), longest.size() / 2, std::nullopt, false,
       "bad bytes that pass 8 MiB once each is replaced"},
      {longest + "FILE", longest.size(), "f.txt", true, "8 MiB and a file"},
  };
  // The expected counter: it moves for accepted cases only, so a refusal that used up a number
  // would show.
  std::uint64_t stored = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const crypto::Bytes payload = bytes_of(c.payload);
    const auto meta = meta_for("long-" + std::to_string(++n), payload, c.text_len, c.file_name);
    auto result = handle_agent_message(state, "Bee", meta, payload);
    if (c.stored) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(app::agents::agent_inbox(state).seq.load(), ++stored);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "текст больше 8 МБ");
    EXPECT_EQ(app::agents::agent_inbox(state).seq.load(), stored);
    // Not taken for a repeat: a later delivery gets the same answer.
    EXPECT_EQ(handle_agent_message(state, "Bee", meta, payload).error(), "текст больше 8 МБ");
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(inbox)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "only the stored message's file";
}

// Tells a file left alone from one replaced by another with the same bytes. lstat looks at the
// name itself, so a symbolic link put there would not pass for its target.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A later message never takes an earlier one's file: not another id with
// the same first 8 characters and file name, not the same id once the seen
// ids or a restart forgot it, not a name an item still records after the
// cap removed its file. Every item's path holds that item's own bytes.
TEST(AgentReceiveLater, NeverTakesAnEarlierMessagesFile) {
  // Both ids start with "0b1c2d3e", so with the same file name both would lead to
  // "0b1c2d3e-report.txt".
  const std::string first_id = "0b1c2d3e-0000-4000-8000-000000000001";
  const std::string twin_id = "0b1c2d3e-ffff-4000-8000-0000000000ff";
  using State = std::unique_ptr<app::AppState>;
  struct Case {
    std::string second_id;
    // Takes the owning pointer by reference, because the restart case replaces the whole state.
    std::function<void(State&, const fs::path& data, const fs::path& first_file)> between;
    bool stored;  // the second message becomes an item of its own
    const char* why;
  };
  const std::vector<Case> cases = {
      {twin_id, [](State&, const fs::path&, const fs::path&) {}, true,
       "another id with the same first 8 characters and file name"},
      {first_id,
       [](State& st, const fs::path&, const fs::path&) {
         // As many other ids as the limit allows push the first one out, leaving the inbox's own
         // items to recognise the repeat.
         for (std::size_t i = 0; i < app::kMaxSeenIds; ++i) app::check_seen_id(*st, "filler-" + std::to_string(i));
       },
       false, "the same id once the seen ids forgot it: the inbox still holds it, a repeat"},
      {first_id,
       [](State& st, const fs::path& data, const fs::path&) {
         // The old state is destroyed before the new one is made, so two states never share the
         // folder.
         st.reset();
         st = std::make_unique<app::AppState>(state_init(data));
       },
       true, "the same id after a restart: nothing remembers it, so a new file"},
      {twin_id, [](State&, const fs::path&, const fs::path& first_file) { fs::remove(first_file); }, true,
       "a name whose file the cap removed while its item still records it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder folder;
    State st = std::make_unique<app::AppState>(state_init(folder.path()));
    const crypto::Bytes first = bytes_of("first bytes");
    ASSERT_TRUE(handle_agent_message(*st, "Bee", meta_for(first_id, first, 0, "report.txt"), first));
    const fs::path first_file = folder / "inbox" / "0b1c2d3e-report.txt";
    ASSERT_EQ(read_file(first_file), "first bytes");
    const ino_t first_inode = inode_of(first_file);

    c.between(st, folder.path(), first_file);
    // Read after the step between, since a restart brings a new state with its own counter.
    const std::uint64_t before = agent_inbox(*st).seq.load();
    const crypto::Bytes second = bytes_of("second bytes, longer");
    ASSERT_TRUE(handle_agent_message(*st, "Wasp", meta_for(c.second_id, second, 0, "report.txt"), second));

    // Absent when the case removed it; the path checks below still forbid reusing its name.
    if (fs::exists(first_file)) {
      EXPECT_EQ(read_file(first_file), "first bytes");
      EXPECT_EQ(inode_of(first_file), first_inode);
    }
    ASSERT_EQ(agent_inbox(*st).seq.load(), before + (c.stored ? 1 : 0));
    std::set<std::string> paths;
    for (const AgentInboxItem& item : read_agent_inbox(agent_inbox(*st), "*", 0)) {
      ASSERT_TRUE(item.file_path);
      EXPECT_TRUE(paths.insert(*item.file_path).second) << "two items record " << *item.file_path;
      EXPECT_EQ(item.file_name, "report.txt");
      // The sender tells the messages apart: "Bee" sent the first, "Wasp" the second.
      if (item.from_device == "Bee") {
        EXPECT_EQ(*item.file_path, first_file.string());
      } else {
        EXPECT_NE(*item.file_path, first_file.string());
        EXPECT_EQ(read_file(*item.file_path), "second bytes, longer");
        EXPECT_EQ(fs::path(*item.file_path).parent_path(), folder / "inbox");
      }
    }
  }
}

TEST_F(AgentReceive, FolderCapRemovesTheOldestFirst) {
  fs::create_directories(inbox);
  const auto when = fs::file_time_type::clock::now();
  for (int i = 0; i < 4; ++i) {
    const fs::path p = inbox / ("f" + std::to_string(i));
    std::ofstream(p) << std::string(100, 'x');
    // Times are set by hand because files written in quick succession could share one, leaving the
    // order of removal open.
    fs::last_write_time(p, when - std::chrono::hours(4 - i));  // f0 oldest
  }
  // Dropping f0 leaves 300 + 150 = 450, still too much; dropping f1 leaves 200 + 150 = 350, which
  // fits, so f2 stays.
  make_room_in_inbox(inbox, 150, 400);  // 400 held + 150 > 400: two must go
  EXPECT_FALSE(fs::exists(inbox / "f0"));
  EXPECT_FALSE(fs::exists(inbox / "f1"));
  EXPECT_TRUE(fs::exists(inbox / "f2"));
  EXPECT_TRUE(fs::exists(inbox / "f3"));
  make_room_in_inbox(inbox, 100, 400);  // fits: nothing goes
  EXPECT_TRUE(fs::exists(inbox / "f2"));
}

}  // namespace
}  // namespace qf::test
