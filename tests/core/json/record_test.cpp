// The record layer, proven on sample records shaped like the program's own:
// a device record with a defaulted, omitted key; an item with a nested
// record, a list of records, a unit enum, optional and defaulted fields; an
// agent-like record whose optional field sits before a required one; a
// one-field message variant; and a settings record with maps.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace qf::json {
namespace {

// The enumerators must stay in the order of the names given to enum_of in item_record(), because a
// name stands for the value at its place: "files" is third and gives kFiles.
enum class Shape { kText, kImage, kFiles };

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::string dh;
  friend bool operator==(const Device&, const Device&) = default;
};

struct Part {
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const Part&, const Part&) = default;
};

struct Item {
  std::string id;
  Shape shape = Shape::kText;
  Device from;
  std::optional<std::uint32_t> width;
  std::vector<Part> parts;
  std::uint16_t port = 0;
  bool ask = false;
  std::optional<std::string> react_to;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Agent {
  std::string id;
  std::string channel;
  std::uint64_t created_at = 0;
  std::uint64_t text_len = 0;
  std::optional<std::string> file_name;
  std::string sha256;
};

struct Probe {
  std::uint16_t port = 0;
};

// A default-built object is the source of the defaults, so reading {"volume":100} still gives
// enabled true and style "drop". Changing an initialiser changes what an absent key means.
struct Settings {
  bool enabled = true;
  std::string style = "drop";
  std::uint8_t volume = 70;
  std::optional<std::string> custom_name;
  std::map<std::string, std::string> aliases;
  std::map<std::string, std::uint64_t> declined;
  std::optional<Device> account;
  std::vector<std::string> blocked;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The record is a function-local static, built on the first call, so item_record() and
// settings_record() can use it while they are being built themselves, whatever the order of calls.
// The order of the fields matters: it sets the place of each in the array form, the order in which
// they are written, and which missing field is named first.
const Record<Device>& device_record() {
  static const Record<Device> r("Device", {
      field<&Device::id>("id"),
      field<&Device::name>("name"),
      field<&Device::platform>("platform"),
      field<&Device::dh>("dh").with_default().omit_when_empty(),
  });
  return r;
}

const Record<Part>& part_record() {
  static const Record<Part> r("Part", {
      field<&Part::name>("name"),
      field<&Part::size>("size"),
  });
  return r;
}

const Record<Item>& item_record() {
  // Absence is allowed in two ways: parts and ask have with_default, while width and react_to are
  // std::optional, which needs no such mark. On writing, parts and react_to vanish when empty, but
  // width and ask have no omit rule and are written as null and false. The other four fields are
  // required.
  static const Record<Item> r("Item", {
      field<&Item::id>("id"),
      field<&Item::shape>("shape", enum_of<Shape>({"text", "image", "files"})),
      field<&Item::from>("from", device_record()),
      field<&Item::width>("width"),
      field<&Item::parts>("parts", list_of(part_record())).with_default().omit_when_empty(),
      field<&Item::port>("port"),
      field<&Item::ask>("ask").with_default(),
      field<&Item::react_to>("react_to").omit_when_empty(),
  });
  return r;
}

const Record<Agent>& agent_record() {
  static const Record<Agent> r("Agent", {
      field<&Agent::id>("id"),
      field<&Agent::channel>("channel"),
      field<&Agent::created_at>("created_at"),
      field<&Agent::text_len>("text_len"),
      field<&Agent::file_name>("file_name"),
      field<&Agent::sha256>("sha256"),
  });
  return r;
}

const Record<Probe>& probe_record() {
  // With the variant flag set, length faults speak of "struct variant Message::Probe" where other
  // records say "struct" and the name.
  static const Record<Probe> r("Message::Probe", {field<&Probe::port>("port")}, {.variant = true});
  return r;
}

const Record<Settings>& settings_record() {
  // The two maps treat a repeated key differently: aliases uses its default codec, where the later
  // entry wins, and declined asks for Duplicates::kFail, which refuses the text. account names its
  // codec because it is built from device_record(); a null or a missing key reads as no account.
  static const Record<Settings> r("Settings", {
      field<&Settings::enabled>("enabled").with_default(),
      field<&Settings::style>("style").with_default(),
      field<&Settings::volume>("volume").with_default(),
      field<&Settings::custom_name>("custom_name"),
      field<&Settings::aliases>("aliases").with_default(),
      field<&Settings::declined>("declined", map_of(default_codec<std::uint64_t>(), Duplicates::kFail))
          .with_default()
          .omit_when_empty(),
      field<&Settings::account>("account", optional_of(device_record().codec())).omit_when_empty(),
      field<&Settings::blocked>("blocked").with_default().omit_when_empty(),
  });
  return r;
}

// A valid item whose single field `key` is replaced by `value` (or removed
// when value is empty), to aim one fault at a time.
std::string item_with(const std::string& key, const std::string& value) {
  // Complete and valid by itself, so a fault seen in a test comes from the one change made.
  // react_to, ask and dh are left out, which also exercises their absence.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"id", R"("i1")"},
      {"shape", R"("image")"},
      {"from", R"({"id":"d","name":"n","platform":"linux"})"},
      {"width", "640"},
      {"parts", R"([{"name":"a","size":1}])"},
      {"port", "80"},
  };
  std::string out = "{";
  bool replaced = false;
  for (const auto& [k, v] : base) {
    std::string val = v;
    if (k == key) {
      replaced = true;
      if (value.empty()) continue;
      // Inserted as raw JSON, so one call can add a second key: "a","id":"b" given for id yields
      // {"id":"a","id":"b" and with it the duplicate fault.
      val = value;
    }
    // More than the opening brace in out means an entry was written, so the comma is right even
    // when the first entry is the removed one.
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + val;
  }
  // A key that is not in base is appended after the whole of it, so the comma fits. With both
  // arguments empty nothing matches and nothing is added, which gives the plain valid item.
  if (!replaced && !value.empty()) out += ",\"" + key + "\":" + value;
  return out + "}";
}

std::string outcome(const Decoded<Item>& r) { return r ? std::string("ok") : r.error().display(); }

TEST(JsonRecord, ObjectFormFaults) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Two kinds of number fault appear: an integer outside the field's range is an invalid value
  // (65536 for u16), while a number read as a double is an invalid type even if it is whole, so
  // 80.0 and 8e1 are refused. 2^64 is already a double when it reaches the record, hence "floating
  // point" for the oversized size. A conversion fault is reported as soon as it is met, so
  // {"id":1} inside from complains about the id and not about the missing name.
  const std::vector<Case> cases = {
      {item_with("", ""), "ok"},
      {item_with("id", ""), "missing field `id`"},
      {R"({})", "missing field `id`"},  // declaration order
      {R"({"port":1,"from":{"id":"d","name":"n","platform":"p"}})", "missing field `id`"},
      {item_with("port", ""), "missing field `port`"},
      {item_with("id", R"("a","id":"b")"), "duplicate field `id`"},
      // Met means present with any value: a null first occurrence counts.
      {item_with("width", R"(null,"width":1)"), "duplicate field `width`"},
      // A fault met in the walk beats a missing field.
      {R"({"port":"80"})", "invalid type: string \"80\", expected u16"},
      {R"({"width":null,"width":null})", "duplicate field `width`"},
      {item_with("port", "65535"), "ok"},
      {item_with("port", "0"), "ok"},
      {item_with("port", "65536"), "invalid value: integer `65536`, expected u16"},
      {item_with("port", "-1"), "invalid value: integer `-1`, expected u16"},
      {item_with("port", "80.0"), "invalid type: floating point `80.0`, expected u16"},
      {item_with("port", "8e1"), "invalid type: floating point `80.0`, expected u16"},
      {item_with("port", "null"), "invalid type: null, expected u16"},
      {item_with("port", "true"), "invalid type: boolean `true`, expected u16"},
      {item_with("width", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {item_with("width", "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {item_with("width", "null"), "ok"},
      {item_with("id", "7"), "invalid type: integer `7`, expected a string"},
      {item_with("ask", "null"), "invalid type: null, expected a boolean"},
      {item_with("ask", "1"), "invalid type: integer `1`, expected a boolean"},
      {item_with("parts", "null"), "invalid type: null, expected a sequence"},
      {item_with("parts", "{}"), "invalid type: map, expected a sequence"},
      {item_with("parts", "[]"), "ok"},
      {item_with("parts", R"([{"name":"a","size":18446744073709551615}])"), "ok"},
      {item_with("parts", R"([{"name":"a","size":18446744073709551616}])"),
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {item_with("parts", R"([{"name":"a","size":-5}])"), "invalid value: integer `-5`, expected u64"},
      {item_with("parts", R"([{"name":"a"}])"), "missing field `size`"},
      {item_with("parts", R"([["a",1],["b"]])"), "invalid length 1, expected struct Part with 2 elements"},
      {item_with("parts", R"([["a",1,2]])"), "invalid length 3, expected 2 elements in sequence"},
      {item_with("parts", "[1]"), "invalid type: integer `1`, expected struct Part"},
      {item_with("from", "null"), "invalid type: null, expected struct Device"},
      {item_with("from", R"({"id":1})"), "invalid type: integer `1`, expected a string"},
      {item_with("from", R"({"id":"d","name":"n","platform":"p","dh":null})"),
       "invalid type: null, expected a string"},
      {item_with("from", R"(["d","n"])"), "invalid length 2, expected struct Device with 4 elements"},
      {item_with("from", R"(["d","n","p"])"), "ok"},
      // Unit enum: exact name, or a map with one entry whose value is null or {}.
      {item_with("shape", R"({"image":null})"), "ok"},
      {item_with("shape", R"({"image":{}})"), "ok"},
      {item_with("shape", R"({"image":1})"), "invalid type: integer `1`, expected unit"},
      {item_with("shape", R"({"image":[]})"), "invalid type: sequence, expected unit"},
      {item_with("shape", R"({"nope":1})"), "unknown variant `nope`, expected one of `text`, `image`, `files`"},
      {item_with("shape", R"({})"), "invalid value: map, expected map with a single key"},
      {item_with("shape", R"({"text":null,"image":null})"), "invalid value: map, expected map with a single key"},
      {item_with("shape", R"("Text")"), "unknown variant `Text`, expected one of `text`, `image`, `files`"},
      {item_with("shape", "1"), "invalid type: integer `1`, expected string or map"},
      // Keys of no field are dropped whatever their value; keys match exactly.
      {item_with("extra", R"([1,{"a":null}])"), "ok"},
      {item_with("ID", "5"), "ok"},
      {item_with("extra", R"(1,"extra":2)"), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(item_record().parse(c.input)), c.expected);
  }
}

TEST(JsonRecord, ReadsValuesAndDefaults) {
  // Several accepted variations at once: keys out of order, the enum as a one-entry map, from as
  // an array of all four fields, and parts mixing the array form with an object whose keys are
  // reversed. The null width reads as absent.
  auto item = item_record().parse(
      R"({"port":443,"react_to":"m1","shape":{"files":{}},"id":"x","ask":true,)"
      R"("from":["d","n","p","k"],"parts":[["a",1],{"size":2,"name":"b"}],"width":null})");
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(item->id, "x");
  EXPECT_EQ(item->shape, Shape::kFiles);
  EXPECT_EQ(item->from, (Device{"d", "n", "p", "k"}));
  EXPECT_EQ(item->width, std::nullopt);
  EXPECT_EQ(item->parts, (std::vector<Part>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(item->port, 443);
  EXPECT_TRUE(item->ask);
  EXPECT_EQ(item->react_to, "m1");

  auto minimal = item_record().parse(item_with("parts", ""));
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->parts.empty());
  EXPECT_FALSE(minimal->ask);
  EXPECT_EQ(minimal->react_to, std::nullopt);
  EXPECT_EQ(minimal->from.dh, "");

  // Defaults are whatever a default-constructed record holds.
  auto s = settings_record().parse(R"({"volume":100})");
  ASSERT_TRUE(s);
  Settings expected;
  expected.volume = 100;
  EXPECT_EQ(*s, expected);
}

TEST(JsonRecord, ArrayForm) {
  struct Case {
    std::string input;
    std::string expected;
  };
  auto agent = [](const std::string& text) {
    auto r = agent_record().parse(text);
    return r ? std::string("ok") : r.error().display();
  };
  // For a short array the number in the fault is the zero-based place of the first required field
  // left without an element, not the count of elements. With four elements, file_name at place 4
  // is optional and reads as absent, then sha256 at place 5 fails, giving "invalid length 5"; with
  // three, the required text_len at place 3 fails. For a long array the number is the real count,
  // 7 for six fields and one extra.
  const std::vector<Case> cases = {
      {R"(["i","c",1,2,"f.txt","h"])", "ok"},
      {R"(["i","c",1,2,null,"h"])", "ok"},
      // The optional file_name may not be left off: the required sha256 follows.
      {R"(["i","c",1,2,"f.txt"])", "invalid length 5, expected struct Agent with 6 elements"},
      {R"(["i","c",1,2])", "invalid length 5, expected struct Agent with 6 elements"},
      {R"(["i","c",1])", "invalid length 3, expected struct Agent with 6 elements"},
      {R"([])", "invalid length 0, expected struct Agent with 6 elements"},
      {R"(["i","c",1,2,null,"h",7])", "invalid length 7, expected 6 elements in sequence"},
      // Elements are positional: the first failing conversion ends the read.
      {R"(["i","c","1",2,null,"h",7])", "invalid type: string \"1\", expected u64"},
      {R"(["i",{"channel":"c"},1,2,null,"h"])", "invalid type: map, expected a string"},
      {"5", "invalid type: integer `5`, expected struct Agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(agent(c.input), c.expected);
  }

  // Trailing optional and defaulted fields may be left off.
  auto item = item_record().parse(R"(["i","text",["d","n","p"],null,[],7])");
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(item->port, 7);
  EXPECT_FALSE(item->ask);
  // parts at place 4 is defaulted and passed over, so the fault falls on port at place 5.
  EXPECT_EQ(item_record().parse(R"(["i","text",["d","n","p"],null])").error().display(),
            "invalid length 5, expected struct Item with 8 elements");

  // A variant's texts name it as such; one field reads "1 element".
  auto probe = [](const std::string& text) {
    auto r = probe_record().parse(text);
    return r ? std::to_string(r->port) : r.error().display();
  };
  EXPECT_EQ(probe("[80]"), "80");
  EXPECT_EQ(probe("[]"), "invalid length 0, expected struct variant Message::Probe with 1 element");
  EXPECT_EQ(probe("[1,2]"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(probe(R"({})"), "missing field `port`");
}

TEST(JsonRecord, MessageCodecHooks) {
  // The message codec keeps the entries of the object form without the tag
  // (or the elements after the tag) and hands them over as spans.
  auto v = parse(R"({"port":1,"type":"probe"})");
  ASSERT_TRUE(v);
  std::vector<Member> entries;
  // The entries are copied with the tag removed, since read_object is to see just the record's own
  // fields; where the tag stood, here after port, makes no difference.
  for (const Member& m : v->as_object()) {
    if (m.key != "type") entries.push_back(m);
  }
  auto probe = probe_record().read_object(entries);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->port, 1);

  auto arr = parse(R"(["probe",1,2])");
  ASSERT_TRUE(arr);
  // A view into arr, which must outlive it. The tag is left out before the count is taken, so the
  // three-element text is refused with length 2.
  auto rest = std::span<const Value>(arr->as_array()).subspan(1);
  EXPECT_EQ(probe_record().read_array(rest).error().display(), "invalid length 2, expected 1 element in sequence");

  // Writing: "type" first, then the fields in declaration order.
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("probe");
  // Writes keys and values without braces, so the caller opens the object, puts the tag in front
  // and closes it.
  probe_record().write_fields(w, Probe{80});
  w.end_object();
  EXPECT_EQ(out, R"({"type":"probe","port":80})");
  EXPECT_EQ(out.size(), 26u);
}

TEST(JsonRecord, WritesOmissionsAndNulls) {
  Item item;
  item.id = "i";
  item.shape = Shape::kImage;
  item.from = {"d", "n", "linux", ""};
  item.port = 80;
  // Empty dh and parts and an absent react_to are left out; the absent width
  // is written as null; the defaulted ask is always written.
  EXPECT_EQ(item_record().to_compact(item),
            R"({"id":"i","shape":"image","from":{"id":"d","name":"n","platform":"linux"},)"
            R"("width":null,"port":80,"ask":false})");
  item.from.dh = "k";
  item.width = 640;
  // The quote in the name must come out escaped, and the size is the largest 64-bit value, which
  // would lose digits if it passed through a double.
  item.parts = {{"a\"b", 18446744073709551615ull}};
  item.react_to = "m";
  std::string text = item_record().to_compact(item);
  EXPECT_EQ(text,
            R"({"id":"i","shape":"image","from":{"id":"d","name":"n","platform":"linux","dh":"k"},)"
            R"("width":640,"parts":[{"name":"a\"b","size":18446744073709551615}],"port":80,"ask":false,)"
            R"("react_to":"m"})");
  // A record read back from its own encoding equals the record written.
  auto back = item_record().parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, item);
}

TEST(JsonRecord, SettingsMapsAndPrettyForm) {
  Settings s;
  // The pretty form indents by two spaces, ends without a line feed and keeps an empty map as {}
  // on one line. aliases stays because it has no omit rule; declined, account and blocked are left
  // out.
  EXPECT_EQ(settings_record().to_pretty(s),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"style\": \"drop\",\n"
            "  \"volume\": 70,\n"
            "  \"custom_name\": null,\n"
            "  \"aliases\": {}\n"
            "}");

  // std::map orders its keys, so dev-1 is written before dev-2 although it is listed second. The
  // tab must be escaped, while the Cyrillic text is written as plain UTF-8.
  s.aliases = {{"dev-2", "Ноутбук"}, {"dev-1", "tab\there"}};
  s.declined = {{"bob", 5}};
  s.account = Device{"a", "b", "c", ""};
  s.blocked = {"eve"};
  EXPECT_EQ(settings_record().to_pretty(s),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"style\": \"drop\",\n"
            "  \"volume\": 70,\n"
            "  \"custom_name\": null,\n"
            "  \"aliases\": {\n"
            "    \"dev-1\": \"tab\\there\",\n"
            "    \"dev-2\": \"Ноутбук\"\n"
            "  },\n"
            "  \"declined\": {\n"
            "    \"bob\": 5\n"
            "  },\n"
            "  \"account\": {\n"
            "    \"id\": \"a\",\n"
            "    \"name\": \"b\",\n"
            "    \"platform\": \"c\"\n"
            "  },\n"
            "  \"blocked\": [\n"
            "    \"eve\"\n"
            "  ]\n"
            "}");
  // The account's dh was omitted as empty and reads back as its empty default, so leaving it out
  // loses nothing and the two settings compare equal.
  auto back = settings_record().parse(settings_record().to_pretty(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  struct Case {
    std::string input;
    std::string expected;
  };
  auto outcome = [](const std::string& text) {
    auto r = settings_record().parse(text);
    return r ? std::string("ok") : r.error().display();
  };
  // Null is refused for a map, even a defaulted one, but accepted for the optional account: a
  // default covers a missing key, not a null value. volume takes 255 and refuses 256, the limit of
  // eight bits. In the last case the x is byte 9 of its line, after the seven bytes of "style" in
  // quotes and the colon.
  const std::vector<Case> cases = {
      {R"({"aliases":{"d":"x","d":"y"}})", "ok"},
      {R"({"declined":{"n":1,"n":2}})", "duplicate field `n`"},
      {R"({"aliases":{"d":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"aliases":[]})", "invalid type: sequence, expected a map"},
      {R"({"aliases":null})", "invalid type: null, expected a map"},
      {R"({"volume":256})", "invalid value: integer `256`, expected u8"},
      {R"({"volume":255,"account":null})", "ok"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"volume":1,"volume":2})", "duplicate field `volume`"},
      {R"([false,"bell",5,"x.mp3",{},{},null,["a"]])", "ok"},
      {R"([false,"bell",5,"x.mp3",{},{},null,["a"],1])", "invalid length 9, expected 8 elements in sequence"},
      // A syntax fault keeps its position.
      {"{\"volume\":1,\n\"style\":x}", "expected value at line 2 column 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(c.input), c.expected);
  }
  auto later = settings_record().parse(R"({"aliases":{"d":"x","d":"y"}})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->aliases.at("d"), "y");
}

TEST(JsonRecord, TopLevelListOfRecords) {
  // A data file holding a list of records, as a history file does.
  const auto parts = list_of(part_record());
  EXPECT_EQ(parts.to_pretty({}), "[]");
  const std::vector<Part> two = {{"a", 1}, {"b", 2}};
  EXPECT_EQ(parts.to_pretty(two),
            "[\n"
            "  {\n"
            "    \"name\": \"a\",\n"
            "    \"size\": 1\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"b\",\n"
            "    \"size\": 2\n"
            "  }\n"
            "]");
  auto back = parts.parse(parts.to_pretty(two));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, two);
  // The first element is valid, yet the whole read fails: one bad record spoils the list, and the
  // text does not say which one.
  EXPECT_EQ(parts.parse(R"([{"name":"a","size":1},{"name":"b"}])").error().display(), "missing field `size`");
  EXPECT_EQ(parts.parse("{}").error().display(), "invalid type: map, expected a sequence");
}

struct Stamp {
  std::uint64_t ms = 0;
};

// A hand-written kind: a stamp kept as "<n>ms" text on the wire.
bool read_stamp(const Value& v, Stamp& out, std::string& err) {
  // Three characters is the least that leaves one before the suffix, so "ms" alone is refused
  // here. is_string comes first because the other two tests read the string.
  if (!v.is_string() || v.as_string().size() < 3 || !v.as_string().ends_with("ms")) {
    // A custom reader reports through err and a false return; this text becomes the whole display
    // of the fault, as the {"at":15} check shows.
    err = invalid_type(v, "a stamp");
    return false;
  }
  // stoull stops at the first character that is no digit, so "15ms" gives 15 without cutting the
  // suffix off.
  out.ms = std::stoull(v.as_string());
  return true;
}
void write_stamp(Writer& w, const Stamp& s) { w.string(std::to_string(s.ms) + "ms"); }

struct Event {
  Stamp at;
  std::string note;
};

TEST(JsonRecord, CustomKind) {
  // The predicate gets the whole Event, so whether note is written depends on at: with 15 ms an
  // empty note is still written, with 0 it is dropped. with_default is needed as well, so that a
  // text without note can be read.
  static const Record<Event> r(
      "Event", {
                   field<&Event::at>("at", custom<Stamp>("a stamp", read_stamp, write_stamp)),
                   // Written only for stamps after zero: a predicate over the whole record.
                   field<&Event::note>("note").with_default().omit_when([](const Event& e) { return e.at.ms == 0; }),
               });
  auto e = r.parse(R"({"at":"15ms"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->at.ms, 15u);
  EXPECT_EQ(r.to_compact(*e), R"({"at":"15ms","note":""})");
  EXPECT_EQ(r.to_compact(Event{}), R"({"at":"0ms"})");
  EXPECT_EQ(r.parse(R"({"at":15})").error().display(), "invalid type: integer `15`, expected a stamp");
}

}  // namespace
}  // namespace qf::json
