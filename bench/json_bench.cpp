// The JSON codec: parse time against header size (it must grow linearly up to
// the 1 MiB header limit), and decode+encode throughput on typical headers
// beside nlohmann-json, which serves here only as a yardstick.
//
// Run: build/bench/json_bench [--benchmark_filter=...]
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/json/json.h"

namespace {

using namespace qf;

// Namespace-scope strings in one file are initialised in the order they are written, and
// typical_headers() reads this one only when first called. The Cyrillic name puts multi-byte UTF-8
// into the headers that embed it.
const std::string kDevice = R"({"id":"5b0e6a8c-1d2f-4c3b-9a7e-2f1d0c9b8a76","name":"Рабочий ноутбук","platform":"linux","dh":"3f9a1c0d5e7b2a4f6c8d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d"})";

// The raw literals keep the backslashes, so file_name reaches the parser with \" escapes that must
// be decoded and then written again. The key react_to is absent here, although chat_item_record()
// has a row for it.
const std::string kChatItem =
    R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","created_at":1765700000000,"device_id":"5b0e6a8c-1d2f-4c3b-9a7e-2f1d0c9b8a76",)"
    R"("device_name":"Рабочий ноутбук","author":null,"text_len":42,"file_name":"отчёт \"квартал\".pdf","file_len":0,)"
    R"("file_size":123456,"width":null,"height":null,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
    R"("to":null,"ask":false})";

// Typical headers on the wire.
const std::vector<std::string>& typical_headers() {
  // Built once, on the first call. The benchmarks fetch the reference before their timed loops, so
  // joining these strings is not measured.
  static const std::vector<std::string> headers = {
      R"({"type":"probe","port":53317})",
      R"({"type":"hello","device":)" + kDevice + R"(,"port":53317})",
      R"({"type":"clip","from":)" + kDevice +
          R"(,"meta":{"id":"c1","kind":"files","created_at":1765700000000,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","width":null,"height":null,"files":[{"name":"a.txt","size":12},{"name":"фото.jpg","size":2048000}]}})",
      R"({"type":"chat","from":)" + kDevice + R"(,"meta":)" + kChatItem + "}",
      R"({"type":"relay_send","to":"5b0e6a8c-1d2f-4c3b-9a7e-2f1d0c9b8a76","id":"r-17","reply_to":null,"queue":true})",
  };
  return headers;
}

// Gives a valid chat_batch header shorter than `bytes`, made of whole copies of kChatItem. If not
// even one item fits, the result is the envelope with an empty items array, whatever its length.
std::string chat_batch_of(std::size_t bytes) {
  std::string out = R"({"type":"chat_batch","from":)" + kDevice + R"(,"items":[)";
  bool first = true;
  // The 3 covers the comma before the next item and the closing "]}", so the finished text stays
  // below the requested size.
  while (out.size() + kChatItem.size() + 3 < bytes) {
    if (!first) out += ',';
    first = false;
    out += kChatItem;
  }
  return out + "]}";
}

void BM_ParseChatBatch(benchmark::State& state) {
  // Built before the loop, so only parsing and freeing the result are timed.
  const std::string text = chat_batch_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parse(text);
    // Marks the result as used; otherwise the optimiser could drop work whose outcome nobody
    // reads.
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // The fit uses the real text length, not the requested size, because whole items rarely fill the
  // request exactly.
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
// Runs at 16, 64, 256 and 1024 KiB. The linear fit over these four points reports its error, so
// growth faster than linear shows as a poor fit.
BENCHMARK(BM_ParseChatBatch)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);

// Shapes that could make a naive reader quadratic: one huge string full of
// escapes, a flat list of tiny numbers, and values nested to the limit.
void BM_ParseLongEscapedString(benchmark::State& state) {
  std::string text = "\"";
  while (text.size() < static_cast<std::size_t>(state.range(0)) - 8) text += "ab\\n\\u00e9\xD0\x96";
  text += "\"";
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseLongEscapedString)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);

void BM_ParseFlatNumbers(benchmark::State& state) {
  // Each 9-byte piece adds a positive integer, a negative one and a fraction, so the cost per
  // value dominates rather than the copying of long strings.
  std::string text = "[";
  while (text.size() < static_cast<std::size_t>(state.range(0)) - 8) text += "1,-2,3.5,";
  // Every piece ends in a comma, so a last element is needed before the bracket to keep the array
  // valid.
  text += "0]";
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseFlatNumbers)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);

void BM_ParseDeepNesting(benchmark::State& state) {
  // Nested to the limit, repeated side by side until about 1 MiB.
  std::string block = std::string(126, '[') + std::string(126, ']');
  // This outer array adds one level to the 126 of each block, so the deepest point is 127 levels.
  // With its comma a block takes 253 bytes, and the loop stops while "0]" still fits within 1 MiB.
  std::string text = "[";
  while (text.size() + block.size() + 2 < (1u << 20)) text += block + ",";
  text += "0]";
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// There is only one input size, so no complexity fit is requested.
BENCHMARK(BM_ParseDeepNesting);

// One iteration handles the whole list of headers, so the time shown is for the set, not for one
// header. A header added to the list must be valid JSON, because the parse result is dereferenced
// directly.
void BM_DecodeEncodeTypical_Ours(benchmark::State& state) {
  const auto& headers = typical_headers();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& h : headers) {
      auto v = json::parse(h);
      std::string out = json::to_compact(*v);
      benchmark::DoNotOptimize(out);
      // Headers differ in length, so the bytes are summed as they are read. Only input counts, not
      // the encoded output.
      bytes += h.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecodeEncodeTypical_Ours);

// Keeps the same loop and byte count as the benchmark above, so the two rates compare directly;
// change both together.
void BM_DecodeEncodeTypical_Nlohmann(benchmark::State& state) {
  const auto& headers = typical_headers();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& h : headers) {
      // ordered_json keeps members in input order, whereas the default json type sorts them by
      // key, which would be different work.
      auto v = nlohmann::ordered_json::parse(h);
      std::string out = v.dump();
      benchmark::DoNotOptimize(out);
      bytes += h.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecodeEncodeTypical_Nlohmann);

void BM_DecodeEncodeBatch_Ours(benchmark::State& state) {
  // Uses the same text as the nlohmann counterpart below, just under 1 MiB, so fixed costs per
  // call hardly matter.
  const std::string text = chat_batch_of(1 << 20);
  for (auto _ : state) {
    auto v = json::parse(text);
    std::string out = json::to_compact(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeEncodeBatch_Ours);

void BM_DecodeEncodeBatch_Nlohmann(benchmark::State& state) {
  const std::string text = chat_batch_of(1 << 20);
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(text);
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeEncodeBatch_Nlohmann);

// The record layer on top: a chat item read into a struct and written back.
struct ChatItem {
  std::string id;
  std::uint64_t created_at = 0;
  std::string device_id;
  std::string device_name;
  // Optional members stand for values that may be null, as author, width, height and to are in
  // kChatItem.
  std::optional<std::string> author;
  std::uint64_t text_len = 0;
  std::optional<std::string> file_name;
  std::uint64_t file_len = 0;
  std::uint64_t file_size = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string sha256;
  std::optional<std::string> to;
  bool ask = false;
  std::optional<std::string> react_to;
};

const json::Record<ChatItem>& chat_item_record() {
  // The table is built once and shared by later calls. Each row takes its member as a template
  // argument, so the member's type is known at compile time and a renamed member fails to compile
  // here.
  static const json::Record<ChatItem> r("ChatItem", {
      json::field<&ChatItem::id>("id"),
      json::field<&ChatItem::created_at>("created_at"),
      json::field<&ChatItem::device_id>("device_id"),
      json::field<&ChatItem::device_name>("device_name"),
      json::field<&ChatItem::author>("author"),
      json::field<&ChatItem::text_len>("text_len"),
      json::field<&ChatItem::file_name>("file_name"),
      json::field<&ChatItem::file_len>("file_len").with_default(),
      json::field<&ChatItem::file_size>("file_size").with_default(),
      json::field<&ChatItem::width>("width"),
      json::field<&ChatItem::height>("height"),
      json::field<&ChatItem::sha256>("sha256"),
      json::field<&ChatItem::to>("to"),
      json::field<&ChatItem::ask>("ask").with_default(),
      json::field<&ChatItem::react_to>("react_to").omit_when_empty(),
  });
  return r;
}

void BM_RecordDecodeEncode(benchmark::State& state) {
  for (auto _ : state) {
    // Goes from text to struct with one call, where the benchmarks above stop at a generic value.
    // The first pass also pays for building the static record table.
    auto item = chat_item_record().parse(kChatItem);
    std::string out = chat_item_record().to_compact(*item);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChatItem.size()));
}
BENCHMARK(BM_RecordDecodeEncode);

}  // namespace
