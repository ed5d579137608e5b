// The records travel only inside messages, so each row wraps its record in the
// smallest message that carries it.
#include <string>

#include <gtest/gtest.h>

#include "message_test_support.h"

namespace qf::msg {
namespace {

using testing::device;
using testing::read_error;
using testing::with_device;
using testing::write;

// The message around a record: '%' in the template stands for the record's JSON.
std::string wrap(std::string_view tmpl, std::string_view record) {
  // The scan runs over the template only, so a '%' inside the record is copied as it is. The '@'
  // of a template passes through untouched and is filled by with_device at the end, which sees the
  // record's text as well; a record holding an '@' would therefore be open to the same
  // substitution.
  std::string out;
  for (char c : tmpl) {
    if (c == '%') {
      out += record;
    } else {
      out += c;
    }
  }
  return with_device(out);
}

// The four templates differ in where the sending device stands. In hello the record under test is
// itself the device, so there is no '@'; in the others '@' becomes the JSON of device(), which is
// why write(Clip{device(), meta}) can be compared with wrap(kInClip, ...).
constexpr std::string_view kInHello = R"({"type":"hello","device":%,"port":1})";
constexpr std::string_view kInClip = R"({"type":"clip","from":@,"meta":%})";
constexpr std::string_view kInAgent = R"({"type":"agent","from":@,"meta":%})";
constexpr std::string_view kInChat = R"({"type":"chat","from":@,"meta":%})";

// These four accessors go through std::get, which throws std::bad_variant_access when the message
// holds another type. Callers that want a plain test failure instead check std::holds_alternative
// first.
const DeviceInfo& device_of(const Message& m) { return std::get<Hello>(m).device; }
const ClipMeta& clip_of(const Message& m) { return std::get<Clip>(m).meta; }
const AgentMeta& agent_of(const Message& m) { return std::get<Agent>(m).meta; }
const ChatMeta& chat_of(const Message& m) { return std::get<Chat>(m).meta; }

// Reads a message that is expected to parse. The text streamed after EXPECT_TRUE is evaluated only
// on failure, so r.error() is not touched on a result that holds a value. A failed read is
// recorded and a default Message is returned, which lets the caller go on but need not hold the
// type it asks for.
Message read_ok(const std::string& json) {
  auto r = deserialize_message(json);
  EXPECT_TRUE(r.has_value()) << json << " -> " << r.error().display();
  return r.has_value() ? *r : Message{};
}

// Only dh may be missing or empty, and both read as the empty string. On writing, an empty dh is
// left out altogether, so the second row, which reads "dh":"", comes back without the key.
TEST(DeviceInfoCodec, ReadsAndWritesDh) {
  struct Case {
    const char* record;
    DeviceInfo expected;
    const char* written;  // the record as written back
  };
  // The third row gives its keys in reverse with an unknown "extra": the order is free, the
  // unknown key is ignored, and the record is written back in the fixed order id, name, platform,
  // dh. The last two rows use the positional form, where three elements leave dh empty and a
  // fourth sets it; both are written back as objects.
  const Case cases[] = {
      {R"({"id":"a","name":"b","platform":"windows"})", {"a", "b", "windows", ""},
       R"({"id":"a","name":"b","platform":"windows"})"},
      {R"({"id":"a","name":"b","platform":"windows","dh":""})", {"a", "b", "windows", ""},
       R"({"id":"a","name":"b","platform":"windows"})"},
      {R"({"dh":"k","platform":"p","name":"b","id":"a","extra":1})", {"a", "b", "p", "k"},
       R"({"id":"a","name":"b","platform":"p","dh":"k"})"},
      {R"(["a","b","windows"])", {"a", "b", "windows", ""}, R"({"id":"a","name":"b","platform":"windows"})"},
      {R"(["a","b","windows","k"])", {"a", "b", "windows", "k"},
       R"({"id":"a","name":"b","platform":"windows","dh":"k"})"},
  };
  for (const auto& c : cases) {
    const std::string json = wrap(kInHello, c.record);
    SCOPED_TRACE(json);
    const Message m = read_ok(json);
    // ASSERT ends the test here, because device_of would throw on a message of another type.
    ASSERT_TRUE(std::holds_alternative<Hello>(m));
    EXPECT_EQ(device_of(m), c.expected);
    EXPECT_EQ(write(m), wrap(kInHello, c.written));
  }
}

// A kind may be a bare string or an object with one entry, whose key is the name and whose value
// is null or an empty object.
TEST(ClipMetaCodec, ReadsKindInEveryAcceptedForm) {
  struct Case {
    const char* kind;
    ClipKind expected;
  };
  const Case cases[] = {
      {R"("text")", ClipKind::kText},     {R"("image")", ClipKind::kImage},
      {R"("files")", ClipKind::kFiles},   {R"({"image":null})", ClipKind::kImage},
      {R"({"image":{}})", ClipKind::kImage}, {R"({"files":{ }})", ClipKind::kFiles},
  };
  for (const auto& c : cases) {
    // The kind is spliced in as raw JSON, so the rows carry their own quotes or braces.
    const std::string meta = std::string(R"({"id":"c","kind":)") + c.kind + R"(,"created_at":1,"sha256":"h"})";
    const std::string json = wrap(kInClip, meta);
    SCOPED_TRACE(json);
    const Message m = read_ok(json);
    ASSERT_TRUE(std::holds_alternative<Clip>(m));
    EXPECT_EQ(clip_of(m).kind, c.expected);
    // Always written back as the bare name.
    const char* name = c.expected == ClipKind::kText ? "text" : c.expected == ClipKind::kImage ? "image" : "files";
    // Here the quotes belong to the surrounding text, since name is bare. The input has no width,
    // height or files; the first two are still written, as null, while the empty file list is not
    // written at all.
    EXPECT_EQ(write(m), wrap(kInClip, std::string(R"({"id":"c","kind":")") + name +
                                          R"(","created_at":1,"sha256":"h","width":null,"height":null})"));
  }
}

// Width and height are written whether set or not, but files appears only when the list has
// entries, even for a clip of kind files.
TEST(ClipMetaCodec, WritesFilesOnlyWhenPresent) {
  ClipMeta meta{"c", ClipKind::kFiles, 1, "h", {}, {}, {}};
  EXPECT_EQ(write(Clip{device(), meta}),
            wrap(kInClip, R"({"id":"c","kind":"files","created_at":1,"sha256":"h","width":null,"height":null})"));
  // Zero is a value of its own: the width of 0 must come out as 0 and not as null, while the unset
  // height next to it stays null. The second file likewise keeps its size of 0, and its Cyrillic
  // name is written as plain UTF-8, not as escapes.
  meta.files = {{"a.txt", 3}, {"Папка.zip", 0}};
  meta.width = 0;
  EXPECT_EQ(write(Clip{device(), meta}),
            wrap(kInClip, R"({"id":"c","kind":"files","created_at":1,"sha256":"h","width":0,"height":null,)"
                          R"("files":[{"name":"a.txt","size":3},{"name":"Папка.zip","size":0}]})"));
  const std::string image = wrap(
      kInClip, R"({"id":"c","kind":"image","created_at":1,"sha256":"h","width":640,"height":480})");
  const Message m = read_ok(image);
  EXPECT_EQ(clip_of(m).width, 640u);
  EXPECT_EQ(clip_of(m).height, 480u);
  // The input already has the key order and the nulls rule of the writer, so reading and writing
  // must reproduce it byte for byte.
  EXPECT_EQ(write(m), image);
}

// In the positional form the first four elements, id, kind, created_at and sha256, are required,
// and the tail of width, height and files may be cut off at any point.
TEST(ClipMetaCodec, ReadsShortArraysAndNulls) {
  struct Case {
    const char* meta;
    ClipMeta expected;
  };
  // The second row stops after width, so height and files take their defaults. The third needs
  // nulls to hold the places of width and height before files, and its two entries show that array
  // and object forms may mix within one list. The last shows that an empty files list equals an
  // absent one.
  const Case cases[] = {
      {R"(["c","text",1,"h"])", {"c", ClipKind::kText, 1, "h", {}, {}, {}}},
      {R"(["c","image",1,"h",2])", {"c", ClipKind::kImage, 1, "h", 2, {}, {}}},
      {R"(["c","files",1,"h",null,null,[["a",5],{"size":6,"name":"b"}]])",
       {"c", ClipKind::kFiles, 1, "h", {}, {}, {{"a", 5}, {"b", 6}}}},
      {R"({"id":"c","kind":"text","created_at":1,"sha256":"h","width":null,"height":null,"files":[]})",
       {"c", ClipKind::kText, 1, "h", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    const std::string json = wrap(kInClip, c.meta);
    SCOPED_TRACE(json);
    EXPECT_EQ(clip_of(read_ok(json)), c.expected);
  }
}

TEST(ChatMetaCodec, DefaultsAndTheReactToOmission) {
  // Holds just the six required fields; the other nine must take their defaults.
  const std::string bare = R"({"id":"m","created_at":1,"device_id":"d","device_name":"n","text_len":0,"sha256":"h"})";
  const Message m = read_ok(wrap(kInChat, bare));
  // The initialiser is positional: author, file_name, width, height, to and react_to are the empty
  // ones, the file lengths are 0 and ask is false.
  const ChatMeta expected{"m", 1, "d", "n", {}, 0, {}, 0, 0, {}, {}, "h", {}, false, {}};
  EXPECT_EQ(chat_of(m), expected);
  // What the writer makes of the bare record: each default is spelled out as null, 0 or false,
  // except react_to, which is left out when unset.
  const std::string all_but_react =
      R"({"id":"m","created_at":1,"device_id":"d","device_name":"n","author":null,"text_len":0,)"
      R"("file_name":null,"file_len":0,"file_size":0,"width":null,"height":null,"sha256":"h","to":null,"ask":false})";
  EXPECT_EQ(write(m), wrap(kInChat, all_but_react));

  // react_to null reads as none and is not written back.
  const std::string null_react = bare.substr(0, bare.size() - 1) + R"(,"react_to":null})";
  // The input was built by dropping the closing brace of bare and adding one more key, so it
  // differs from the first case in react_to alone.
  EXPECT_EQ(write(read_ok(wrap(kInChat, null_react))), wrap(kInChat, all_but_react));

  // The numbers 2 to 6 are all different, so two numeric fields swapped in the reader or the
  // writer would show up. Both directions are checked against one text.
  ChatMeta full{"m", 1, "d", "n", "bot", 2, "f", 3, 4, 5, 6, "h", "human", true, "m0"};
  const std::string full_text =
      R"({"id":"m","created_at":1,"device_id":"d","device_name":"n","author":"bot","text_len":2,)"
      R"("file_name":"f","file_len":3,"file_size":4,"width":5,"height":6,"sha256":"h","to":"human","ask":true,)"
      R"("react_to":"m0"})";
  EXPECT_EQ(write(Chat{device(), full}), wrap(kInChat, full_text));
  EXPECT_EQ(chat_of(read_ok(wrap(kInChat, full_text))), full);

  // The batch writes each item by the same rules.
  EXPECT_EQ(write(ChatBatch{device(), {expected, full}}),
            with_device(R"({"type":"chat_batch","from":@,"items":[)") + all_but_react + "," + full_text + "]}");
}

// Twelve is the shortest array accepted, because the required sha256 is the twelfth element; to,
// ask and react_to after it may be missing. Fifteen is the full length. The optional fields before
// sha256 cannot be skipped and need a null or a value in their place.
TEST(ChatMetaCodec, ArrayLengths) {
  const char* twelve = R"(["m",1,"d","n",null,0,null,0,0,null,null,"h"])";
  EXPECT_EQ(chat_of(read_ok(wrap(kInChat, twelve))),
            (ChatMeta{"m", 1, "d", "n", {}, 0, {}, 0, 0, {}, {}, "h", {}, false, {}}));
  const char* fifteen = R"(["m",1,"d","n","a",2,"f",3,4,5,6,"h","human",true,"r"])";
  EXPECT_EQ(chat_of(read_ok(wrap(kInChat, fifteen))),
            (ChatMeta{"m", 1, "d", "n", "a", 2, "f", 3, 4, 5, 6, "h", "human", true, "r"}));
}

TEST(AgentMetaCodec, ReadsAndWrites) {
  const std::string text = R"({"id":"a","channel":"c","created_at":1,"text_len":2,"file_name":null,"sha256":"h"})";
  // The keys come in reverse and file_name is missing; it must read as unset and be written as
  // null in its fixed place before sha256.
  const Message m = read_ok(wrap(kInAgent, R"({"sha256":"h","text_len":2,"created_at":1,"channel":"c","id":"a"})"));
  EXPECT_EQ(agent_of(m), (AgentMeta{"a", "c", 1, 2, {}, "h"}));
  EXPECT_EQ(write(m), wrap(kInAgent, text));
  // In an array file_name stands before the required sha256, so an absent name has to be given as
  // null, as the next check does.
  EXPECT_EQ(agent_of(read_ok(wrap(kInAgent, R"(["a","c",1,2,"f","h"])"))), (AgentMeta{"a", "c", 1, 2, "f", "h"}));
  EXPECT_EQ(agent_of(read_ok(wrap(kInAgent, R"(["a","c",1,2,null,"h"])"))), (AgentMeta{"a", "c", 1, 2, {}, "h"}));
}

// Each row has a record that must be refused and the whole error text. The expected texts name the
// fault inside the record and carry no prefix for the message around it.
TEST(RecordCodec, RefusesWithExactTexts) {
  struct Case {
    std::string_view in;
    const char* record;
    const char* expected;
  };
  // For short arrays the length in the text is the index of the first required element not found,
  // not always the size. An agent array of four reports 5: index 4, file_name, may be missing, and
  // the fault is found at index 5, sha256. A chat array of four also reports 5, since author at
  // index 4 is tolerated and text_len at 5 is not. Arrays that are too long report their real
  // size. For objects, the first missing field in declaration order is named, so {"dh":"x"}
  // complains about id. Null is accepted for optional fields but refused for defaulted ones such
  // as dh, ask and file_len.
  const Case cases[] = {
      // DeviceInfo.
      {kInHello, R"({"id":"a","name":"b","platform":"p","dh":null})", "invalid type: null, expected a string"},
      {kInHello, R"({"id":"a","platform":"p"})", "missing field `name`"},
      {kInHello, R"({"dh":"x"})", "missing field `id`"},
      {kInHello, R"({"id":"a","id":"b","name":"b","platform":"p"})", "duplicate field `id`"},
      {kInHello, R"(["a","b"])", "invalid length 2, expected struct DeviceInfo with 4 elements"},
      {kInHello, R"([])", "invalid length 0, expected struct DeviceInfo with 4 elements"},
      {kInHello, R"(["a","b","p","k","x"])", "invalid length 5, expected 4 elements in sequence"},
      {kInHello, R"(1)", "invalid type: integer `1`, expected struct DeviceInfo"},
      {kInHello, R"("a")", R"(invalid type: string "a", expected struct DeviceInfo)"},
      {kInHello, R"(["a","b","p",null])", "invalid type: null, expected a string"},
      // ClipKind.
      {kInClip, R"({"id":"c","kind":"Image","created_at":1,"sha256":"h"})",
       "unknown variant `Image`, expected one of `text`, `image`, `files`"},
      {kInClip, R"({"id":"c","kind":{},"created_at":1,"sha256":"h"})",
       "invalid value: map, expected map with a single key"},
      {kInClip, R"({"id":"c","kind":{"text":null,"files":null},"created_at":1,"sha256":"h"})",
       "invalid value: map, expected map with a single key"},
      // Entries are counted before any key is looked at.
      {kInClip, R"({"id":"c","kind":{"nope":1,"x":2},"created_at":1,"sha256":"h"})",
       "invalid value: map, expected map with a single key"},
      {kInClip, R"({"id":"c","kind":{"nope":1},"created_at":1,"sha256":"h"})",
       "unknown variant `nope`, expected one of `text`, `image`, `files`"},
      {kInClip, R"({"id":"c","kind":{"text":1},"created_at":1,"sha256":"h"})",
       "invalid type: integer `1`, expected unit"},
      {kInClip, R"({"id":"c","kind":{"image":1},"created_at":1,"sha256":"h"})",
       "invalid type: integer `1`, expected unit"},
      {kInClip, R"({"id":"c","kind":{"image":{"a":1}},"created_at":1,"sha256":"h"})",
       "invalid type: map, expected unit"},
      {kInClip, R"({"id":"c","kind":{"image":[]},"created_at":1,"sha256":"h"})",
       "invalid type: sequence, expected unit"},
      {kInClip, R"({"id":"c","kind":1,"created_at":1,"sha256":"h"})",
       "invalid type: integer `1`, expected string or map"},
      {kInClip, R"({"id":"c","kind":null,"created_at":1,"sha256":"h"})", "invalid type: null, expected string or map"},
      {kInClip, R"({"id":"c","kind":["text"],"created_at":1,"sha256":"h"})",
       "invalid type: sequence, expected string or map"},
      // ClipMeta and ClipFile.
      {kInClip, R"({"id":"c","kind":"text","created_at":1})", "missing field `sha256`"},
      {kInClip, R"({"id":"c","kind":"text","created_at":-1,"sha256":"h"})", "invalid value: integer `-1`, expected u64"},
      {kInClip, R"({"id":"c","kind":"image","created_at":1,"sha256":"h","width":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {kInClip, R"({"id":"c","kind":"image","created_at":1,"sha256":"h","height":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {kInClip, R"({"id":"c","kind":"files","created_at":1,"sha256":"h","files":null})",
       "invalid type: null, expected a sequence"},
      {kInClip, R"({"id":"c","kind":"files","created_at":1,"sha256":"h","files":{}})",
       "invalid type: map, expected a sequence"},
      {kInClip, R"({"id":"c","kind":"files","created_at":1,"sha256":"h","files":[["a",1,2]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {kInClip, R"({"id":"c","kind":"files","created_at":1,"sha256":"h","files":[["a"]]})",
       "invalid length 1, expected struct ClipFile with 2 elements"},
      {kInClip, R"({"id":"c","kind":"files","created_at":1,"sha256":"h","files":[{"name":"a"}]})",
       "missing field `size`"},
      {kInClip, R"({"id":"c","kind":"files","created_at":1,"sha256":"h","files":[null]})",
       "invalid type: null, expected struct ClipFile"},
      {kInClip, R"(["c","text",1])", "invalid length 3, expected struct ClipMeta with 7 elements"},
      {kInClip, R"(["c","text",1,"h",null,null,[],0])", "invalid length 8, expected 7 elements in sequence"},
      {kInClip, R"(null)", "invalid type: null, expected struct ClipMeta"},
      // The first fault in document order wins, inside nested records too.
      {kInClip, R"({"kind":1})", "invalid type: integer `1`, expected string or map"},
      // AgentMeta: file_name stands before the required sha256.
      {kInAgent, R"(["a","c",1,2,"f"])", "invalid length 5, expected struct AgentMeta with 6 elements"},
      {kInAgent, R"(["a","c",1,2])", "invalid length 5, expected struct AgentMeta with 6 elements"},
      {kInAgent, R"(["a","c",1,2,null,"h",1])", "invalid length 7, expected 6 elements in sequence"},
      {kInAgent, R"({"id":"a","channel":"c","created_at":1,"text_len":2,"file_name":null})", "missing field `sha256`"},
      {kInAgent, R"({"id":"a","channel":"c","created_at":1,"text_len":2,"file_name":3,"sha256":"h"})",
       "invalid type: integer `3`, expected a string"},
      {kInAgent, R"(true)", "invalid type: boolean `true`, expected struct AgentMeta"},
      // ChatMeta.
      {kInChat, R"(["m",1,"d","n",null,0,null,0,0,null,null])",
       "invalid length 11, expected struct ChatMeta with 15 elements"},
      {kInChat, R"(["m",1,"d","n"])", "invalid length 5, expected struct ChatMeta with 15 elements"},
      {kInChat, R"(["m",1,"d","n",null,0,null,0,0,null,null,"h",null,false,null,1])",
       "invalid length 16, expected 15 elements in sequence"},
      {kInChat, R"({"id":"m","created_at":1,"device_id":"d","device_name":"n","text_len":0})", "missing field `sha256`"},
      {kInChat, R"({"id":"m"})", "missing field `created_at`"},
      {kInChat, R"({"id":"m","created_at":1,"device_id":"d","device_name":"n","text_len":0,"sha256":"h","ask":null})",
       "invalid type: null, expected a boolean"},
      {kInChat, R"({"id":"m","created_at":1,"device_id":"d","device_name":"n","text_len":0,"sha256":"h","file_len":null})",
       "invalid type: null, expected u64"},
      {kInChat, R"({"id":"m","created_at":1,"device_id":"d","device_name":"n","text_len":0,"sha256":"h","file_size":null})",
       "invalid type: null, expected u64"},
      {kInChat, R"({"id":"m","created_at":1,"device_id":"d","device_name":"n","text_len":0,"sha256":"h","react_to":null,"react_to":"x"})",
       "duplicate field `react_to`"},
      {kInChat, R"([])", "invalid length 0, expected struct ChatMeta with 15 elements"},
  };
  for (const auto& c : cases) {
    const std::string json = wrap(c.in, c.record);
    SCOPED_TRACE(json);
    // The comparison is for equality, so a change in wording, quoting or number format fails the
    // row.
    EXPECT_EQ(read_error(json), c.expected);
  }
}

}  // namespace
}  // namespace qf::msg
