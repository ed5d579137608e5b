// libFuzzer target for the JSON reader. Besides "no crash, no sanitizer
// report", it checks properties that catch wrong results:
//  - a fault always carries a position inside the text;
//  - the step-by-step Reader face and parse() agree on every input, fault
//    text and position included, and so does skipping the value unbuilt;
//  - every accepted value is written by each writer as text that reads back
//    as the same tree (number kinds included);
//  - the record layer either refuses the value with a text or reads a record
//    that survives its own encoding.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace {

using namespace qf::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads one value through the step-by-step face, rebuilding the tree.
Decoded<Value> walk(Reader& r) {
  int c = r.peek();
  if (c == '{') {
    if (auto b = r.begin_object(); !b) return b.error();
    Value out = Value::object();
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return more.error();
      if (!*more) return out;
      if (auto colon = r.read_colon(); !colon) return colon.error();
      auto v = walk(r);
      if (!v) return v;
      out.add(key, std::move(*v));
    }
  }
  if (c == '[') {
    if (auto b = r.begin_array(); !b) return b.error();
    Value out = Value::array();
    for (;;) {
      auto more = r.next_element();
      if (!more) return more.error();
      if (!*more) return out;
      auto v = walk(r);
      if (!v) return v;
      out.push(std::move(*v));
    }
  }
  if (c == '"') {
    auto s = r.read_string();
    if (!s) return s.error();
    return Value::string(std::move(*s));
  }
  return r.read_value();
}

enum class Shape { kText, kImage, kFiles };
struct Part {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const Part&) const = default;
};
struct Sample {
  std::string id;
  Shape shape = Shape::kText;
  std::vector<Part> parts;
  std::optional<std::uint32_t> width;
  std::int64_t delta = 0;
  double ratio = 0;
  bool ask = false;
  std::uint8_t volume = 70;
  std::map<std::string, std::string> aliases;
  std::optional<std::string> note;
  bool operator==(const Sample&) const = default;
};

const Record<Sample>& sample_record() {
  static const Record<Part> part("Part", {field<&Part::name>("name"), field<&Part::size>("size")});
  static const Record<Sample> r("Sample", {
      field<&Sample::id>("id"),
      field<&Sample::shape>("shape", enum_of<Shape>({"text", "image", "files"})).with_default(),
      field<&Sample::parts>("parts", list_of(part)).with_default().omit_when_empty(),
      field<&Sample::width>("width"),
      field<&Sample::delta>("delta").with_default(),
      field<&Sample::ratio>("ratio").with_default(),
      field<&Sample::ask>("ask").with_default(),
      field<&Sample::volume>("volume").with_default(),
      field<&Sample::aliases>("aliases").with_default(),
      field<&Sample::note>("note").omit_when_empty(),
  });
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse(text);

  Reader r(text);
  auto w = walk(r);
  if (w) {
    auto end = r.finish();
    if (!end) w = end.error();
  }
  check(v.has_value() == w.has_value());
  Reader skipping(text);
  qf::Result<void, DecodeError> skipped = skipping.skip_value();
  if (skipped) skipped = skipping.finish();
  check(v.has_value() == skipped.has_value());
  if (!v) {
    const DecodeError& e = v.error();
    check(e.has_position && !e.message.empty());
    check(e.line >= 1 && e.column <= size);
    check(w.error() == e);
    check(skipped.error() == e);
    return 0;
  }
  check(*w == *v);

  for (const std::string& out : {to_compact(*v), to_pretty(*v)}) {
    auto back = parse(out);
    check(back.has_value() && *back == *v);
  }
  auto sorted = parse(to_compact_sorted(*v));
  check(sorted.has_value() && sorted->kind() == v->kind());

  auto rec = sample_record().read(*v);
  if (!rec) {
    check(!rec.error().has_position && !rec.error().message.empty());
  } else {
    auto again = sample_record().parse(sample_record().to_compact(*rec));
    check(again.has_value() && *again == *rec);
  }
  return 0;
}
