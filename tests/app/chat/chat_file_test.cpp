// The chat file: names, the strict reader, the repairs made while reading,
// and the compact writer.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace qf::app::chat {
namespace {

using test::file_names;
using test::read_file;
using test::TempFolder;
using test::write_file;

// The cases fix the order of the steps: characters are replaced first, leading dots are dropped
// next, the cut to 120 characters follows, and an empty result becomes "file". "../x" goes through
// ".._x" to "_x".
TEST(ChatFileStem, CleansNamesForTheFileSystem) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  const Case cases[] = {
      {"../x", "_x", "the slash becomes _, then the leading dots go"},
      {"...", "file", "only dots leave nothing"},
      {"   ", "   ", "white space alone stays"},
      {"", "file", "empty"},
      {"a.b", "a.b", "inner dots stay"},
      {"!!*", "___", "punctuation becomes _, one per character"},
      {"Отчёт (2) - копия_1.txt", "Отчёт (2) - копия_1.txt", "letters of any script, digits and \" ()-._\" stay"},
      {"a\tb\nc", "a_b_c", "control characters"},
      {"😀x", "_x", "an emoji is one character, not four bytes"},
      {"٣²Ⅻ", "٣²Ⅻ", "decimal, other and letter numbers are numbers"},
      {std::string(200, 'a'), std::string(120, 'a'), "at most 120 characters"},
      {std::string(200, 'b') + "é", std::string(120, 'b'), "counted before the cut, after the cleaning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(chat_file_stem(c.in), c.out);
  }
}

TEST(ChatFilePath, NamesStayWithinOneFolderAndTheNameLimit) {
  const std::filesystem::path dir = "/data/chat";
  // The slashes give ".._.._etc_passwd", and dropping the leading dots gives "_.._etc_passwd". The
  // ".." that stays is part of one name, not a step up to the parent folder.
  EXPECT_EQ(chat_file_path(dir, "../../etc/passwd"), dir / "_.._etc_passwd.json");
  EXPECT_EQ(chat_file_path(dir, "a.b"), dir / "a.b.json");
  // 120 four-byte letters would make a 480-byte name, which Linux refuses:
  // the stem is cut on a character boundary instead.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "𝒜";
  const std::string name = chat_file_path(dir, wide).filename().string();
  // The 18 bytes are ".bad-" and a 13-digit time. With both suffixes reserved, the name may take
  // 233 bytes, ".json" included, which leaves 228 for the stem: at most 57 of these letters.
  EXPECT_LE(name.size() + 4 + 18, 255u) << "room for \".tmp\" and \".bad-<ms>\"";
  EXPECT_TRUE(name.ends_with(".json"));
  EXPECT_TRUE(name.starts_with("𝒜𝒜"));
}

// One chat folder with its files folder.
class ChatFiles : public ::testing::Test {
 protected:
  // Creates the chat folder as well, since it is the parent of the files folder. The chat file
  // itself is not made here.
  void SetUp() override { std::filesystem::create_directories(files); }

  // Goes through a real file, because the reader may rename what it cannot read. A test that needs
  // the file to be absent must call read_chat_file itself.
  GroupChat read(std::string_view text) {
    write_file(path, text);
    return read_chat_file(path, files, kNow);
  }

  // The time is fixed so that the name of a file set aside can be known in advance:
  // "g.json.bad-1700000123456".
  static constexpr UnixMillis kNow = 1'700'000'123'456;
  // Members are initialised in the order they are declared, and each path below is built from an
  // earlier one, so the folder has to come first.
  TempFolder folder;
  std::filesystem::path dir = folder.path() / "chat";
  std::filesystem::path files = dir / "files";
  std::filesystem::path path = dir / "g.json";
};

// A record with every key, in the writer's order.
std::string chat_file_record_text(std::string_view overrides_tail = "") {
  // The tail goes in just before the closing brace, so it must begin with a comma. Other tests
  // search for exact pieces of this text, so a change to its spacing or values has to be made
  // there too.
  return std::string(
             R"({"seq":1,"id":"m1","device_id":"d1","device_name":"Ноут","author":null,"kind":"text","text":"hi",)"
             R"("file_name":null,"file_size":0,"file_path":null,"thumb":null,"width":null,"height":null,)"
             R"("created_at":1700000000000,"to":null,"ask":false)") +
         std::string(overrides_tail) + "}";
}

TEST_F(ChatFiles, StrictReaderAcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool readable;
    const char* why;
  };
  const std::string rec = chat_file_record_text();
  auto with = [](std::string_view from, std::string_view to) {
    std::string r = chat_file_record_text();
    // If `from` no longer occurs in the record, find() gives npos and replace() throws, so an
    // outdated case fails instead of testing an unchanged record.
    r.replace(r.find(from), from.size(), to);
    return R"({"messages":[)" + r + "]}";
  };
  const Case cases[] = {
      {R"({"messages":[)" + rec + R"(],"last_read":5,"next_seq":1})", true,
       "the writer's own form: author, width, height, thumb … null"},
      {with(R"("id":"m1")", R"("id":"m1","id":"m2")"), false, "a key given twice"},
      {with(R"("text":"hi")", R"("text":null)"), false, "text may not be null"},
      {with(R"("ask":false)", R"("ask":null)"), false, "ask may not be null"},
      {with(R"("file_size":0)", R"("file_size":null)"), false, "file_size may not be null"},
      {with(R"("ask":false)", R"("ask":0)"), false, "ask is true or false only"},
      {with(R"("seq":1)", R"("seq":1.0)"), false, "a fraction"},
      {with(R"("seq":1)", R"("seq":-1)"), false, "a negative number"},
      {with(R"("width":null)", R"("width":4294967296)"), false, "width is 32 bits"},
      {with(R"("created_at":1700000000000,)", ""), false, "created_at is required"},
      {with(R"("ask":false)", R"("ask":false,"react_to":null)"), true, "react_to may be null"},
      {with(R"("author":null)", R"("author":null,"colour":[1,{"x":2}])"), true, "unknown keys are skipped"},
      {with(R"("text":"hi",)", ""), true, "text defaults to empty"},
      {R"({"messages":[)" + rec + "]} x", false, "trailing text"},
      {R"({"last_read":5})", false, "messages is required"},
      {R"({"messages":[]})", true, "last_read and next_seq default to 0"},
      {R"({"messages":[[1,"m1","d1","n",null,"text","hi",null,0,null,null,null,null,1700]]})", true,
       "the array form with the optional tail left off"},
      {R"({"messages":[[1,"m1","d1","n",null,"text"]]})", false, "the array form without created_at"},
      {R"([[[1,"m1","d1","n",null,"text","hi",null,0,null,null,null,null,1700]],3,4])", true,
       "the chat itself in array form"},
      {R"({"messages":[)" + chat_file_record_text(R"(,"reactions":[{"emoji":"👍","count":1,"mine":true}])") + "]}", false,
       "a reaction view without who"},
      {"{", false, "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The listings below must match exactly, so a file set aside by the case before would make the
    // next one fail. The files folder stays, as the reader is given its path.
    for (const auto& name : file_names(dir)) {
      if (name != "files") std::filesystem::remove(dir / name);
    }
    GroupChat chat = read(c.text);
    if (c.readable) {
      EXPECT_EQ(file_names(dir), (std::set<std::string>{"files", "g.json"}));
    } else {
      EXPECT_TRUE(chat.messages.empty());
      // A refusal gives back nothing of what was read up to the error, not even the counters.
      EXPECT_EQ(chat.next_seq, 0u);
      // Never silently replaced: the file is kept aside for the user.
      EXPECT_EQ(file_names(dir), (std::set<std::string>{"files", "g.json.bad-1700000123456"}));
      EXPECT_EQ(read_file(dir / "g.json.bad-1700000123456"), c.text);
    }
  }
}

TEST_F(ChatFiles, ValuesOfTheArrayFormAndDefaults) {
  // The values stand in the order of the writer's keys, so 1700, the fourteenth, is created_at.
  // The keys after it, from `to` on, are left off and take their defaults.
  GroupChat chat = read(R"({"messages":[[0,"m1","d1","n",null,"text","hi",null,0,null,null,null,null,1700]]})");
  ASSERT_EQ(chat.messages.size(), 1u);
  const ChatRecord& r = chat.messages[0];
  EXPECT_EQ(r.text, "hi");
  EXPECT_EQ(r.created_at, 1700u);
  EXPECT_FALSE(r.ask);
  EXPECT_FALSE(r.react_to.has_value());
  EXPECT_EQ(chat.last_read, 0u);
}

TEST_F(ChatFiles, MissingFileIsAnEmptyChatAndNothingIsMoved) {
  test::LogCapture log("chat");
  // The fixture's read() would create the file first, so the reader is called directly. Absence is
  // normal for a new chat: no warning, and nothing set aside.
  GroupChat chat = read_chat_file(path, files, kNow);
  EXPECT_EQ(chat, GroupChat{});
  EXPECT_EQ(file_names(dir), (std::set<std::string>{"files"}));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ChatFiles, UnreadableFileIsLoggedWithoutItsContent) {
  test::LogCapture log("chat");
  // The tail gives "ask" a second time, which makes the file unreadable. The record's device name,
  // "Ноут", then serves as the piece of content that no log line may hold.
  read(R"({"messages":[)" + chat_file_record_text(R"(,"ask":true)") + "]}");
  // One line says that the file cannot be read, the other names the file it was moved to.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.contains("warn", "is not a readable chat"));
  EXPECT_TRUE(log.contains("warn", "g.json.bad-1700000123456"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Ноут"), std::string::npos) << line;
}

TEST_F(ChatFiles, UnnumberedRecordsAreNumberedInStoredOrder) {
  // The counts 7 and 9 are the lengths of `"seq":1` and `"id":"m1"`; they must change if those
  // pieces of the record do.
  auto rec = [](std::string id, int seq) {
    std::string r = chat_file_record_text();
    r.replace(r.find(R"("seq":1)"), 7, "\"seq\":" + std::to_string(seq));
    r.replace(r.find(R"("id":"m1")"), 9, "\"id\":\"" + id + "\"");
    return r;
  };
  GroupChat chat = read(R"({"messages":[)" + rec("a", 0) + "," + rec("b", 7) + "," + rec("c", 0) +
                        R"(],"next_seq":7})");
  ASSERT_EQ(chat.messages.size(), 3u);
  // A seq of 0 means not numbered yet. Numbers go on from next_seq, 7: a gets 8, b keeps its 7 and
  // c gets 9. next_seq holds the last number given, not the next free one.
  EXPECT_EQ(chat.messages[0].seq, 8u);
  EXPECT_EQ(chat.messages[1].seq, 7u);
  EXPECT_EQ(chat.messages[2].seq, 9u);
  EXPECT_EQ(chat.next_seq, 9u);

  std::string bare = chat_file_record_text();
  // A missing seq is treated like 0, and without next_seq the count starts at 1. The two records
  // share the id "m1", and both are kept.
  bare.erase(bare.find(R"("seq":1,)"), 8);
  chat = read(R"({"messages":[)" + bare + "," + bare + "]}");
  EXPECT_EQ(chat.messages[0].seq, 1u);
  EXPECT_EQ(chat.messages[1].seq, 2u);
  EXPECT_EQ(chat.next_seq, 2u);
}

TEST_F(ChatFiles, MovedAttachmentsAreFoundInTheFilesFolder) {
  write_file(files / "abcd1234-photo.png", "png");
  write_file(folder.path() / "here.txt", "here");
  struct Case {
    std::string stored;
    std::string expected;
    const char* why;
  };
  // Only a path that no longer exists is looked up again, by its last component, in the files
  // folder. It is changed only if a file of that name is there.
  const Case cases[] = {
      {"/old/data/chat/files/abcd1234-photo.png", (files / "abcd1234-photo.png").string(),
       "the data folder moved: re-pointed"},
      {"/old/data/chat/files/gone.txt", "/old/data/chat/files/gone.txt", "nowhere to be found: kept"},
      {(folder.path() / "here.txt").string(), (folder.path() / "here.txt").string(), "still there: kept"},
      {"/", "/", "no last component: kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string r = chat_file_record_text();
    r.replace(r.find(R"("file_path":null)"), 16, "\"file_path\":\"" + c.stored + "\"");
    GroupChat chat = read(R"({"messages":[)" + r + "]}");
    ASSERT_EQ(chat.messages.size(), 1u);
    EXPECT_EQ(chat.messages[0].file_path, c.expected);
  }
}

// The text is chosen so that reading repairs nothing: both records are numbered, next_seq matches
// the highest, and no file path is set. The first record has no react_to, so the writer must leave
// that key out instead of writing null.
TEST_F(ChatFiles, WriterRoundTripsByteForByte) {
  std::string reaction = chat_file_record_text(R"(,"react_to":"m1")");
  reaction.replace(reaction.find(R"("id":"m1")"), 9, R"("id":"r1")");
  reaction.replace(reaction.find(R"("seq":1)"), 7, R"("seq":2)");
  const std::string text = R"({"messages":[)" + chat_file_record_text() + "," + reaction + R"(],"last_read":5,"next_seq":2})";
  GroupChat chat = read(text);
  // Without this, the input file would still be there and the comparison would pass even if
  // nothing had been written.
  std::filesystem::remove(path);
  write_chat_file(path, chat);
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(file_names(dir), (std::set<std::string>{"files", "g.json"})) << "no temporary file stays";

  // The view's reactions appear only when there are some, so never in files.
  chat.messages[0].reactions.push_back(ReactionView{"👍", 1, true, {"d1"}});
  const std::string one = chat_record_record().to_compact(chat.messages[0]);
  EXPECT_TRUE(one.ends_with(R"("ask":false,"reactions":[{"emoji":"👍","count":1,"mine":true,"who":["d1"]}]})"));
}

TEST_F(ChatFiles, FailedWriteIsLoggedAndKeepsTheOldFile) {
  test::LogCapture log("chat");
  write_file(path, "old");
  // The writer fills "g.json.tmp" before it touches the chat file. A folder of that name cannot be
  // opened for writing, so the attempt fails while "old" is still in place.
  std::filesystem::create_directory(dir / "g.json.tmp");  // the temporary name is taken by a folder
  write_chat_file(path, GroupChat{});
  EXPECT_EQ(read_file(path), "old");
  EXPECT_TRUE(log.contains("warn", "cannot save chat file"));
}

}  // namespace
}  // namespace qf::app::chat
