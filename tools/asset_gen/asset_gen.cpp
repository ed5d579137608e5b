// Build step: turns the page build's output folder into a C++ source holding
// the asset table (see app/manifest/asset_table.h).
//
//   asset_gen <dist folder> <output .cpp> <function name>
//
// Every file is compressed with Brotli (quality 11, 22-bit window). Each
// ".js" file adds "'sha256-<base64>'" of its bytes to the script hash list;
// each HTML page gets the hashes of its inline scripts and styles. The page
// bytes are stored as they are. The output is written only when its content
// changes, so an unchanged page does not recompile the table.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "core/text/unicode.h"

namespace fs = std::filesystem;

namespace {

// A page file far above this is a build mistake (a stray video, a source
// map of the whole dependency tree), not something to embed.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

struct Asset {
  std::string key;
  std::string bytes;
  std::string compressed;
  std::vector<std::string> inline_scripts;  // hashes
  std::vector<std::string> inline_styles;   // hashes
};

std::string csp_hash(std::string_view bytes) {
  auto digest = qf::crypto::sha256(bytes);
  return "'sha256-" + qf::crypto::base64_encode(digest) + "'";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Attribute names of the tag whose name ends at `pos`; moves `pos` past '>'.
std::vector<std::string> read_attributes(std::string_view html, std::size_t& pos) {
  std::vector<std::string> names;
  while (pos < html.size()) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') {
      ++pos;
      break;
    }
    std::size_t start = pos;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/') ++pos;
    names.push_back(qf::text::ascii_lower(html.substr(start, pos - start)));
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        char quote = html[pos++];
        while (pos < html.size() && html[pos] != quote) ++pos;
        if (pos < html.size()) ++pos;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return names;
}

// The contents of every <tag> element without a src attribute, in order.
std::vector<std::string> inline_contents(std::string_view html, std::string_view tag) {
  std::vector<std::string> out;
  std::string low = qf::text::ascii_lower(html);
  std::string open = "<" + std::string(tag);
  std::string close = "</" + std::string(tag);
  std::size_t pos = 0;
  while ((pos = low.find(open, pos)) != std::string::npos) {
    std::size_t after = pos + open.size();
    if (after < low.size() && !is_space(low[after]) && low[after] != '>' && low[after] != '/') {
      pos = after;  // <scripts>, <styled-…>: another element
      continue;
    }
    auto attrs = read_attributes(html, after);
    std::size_t end = low.find(close, after);
    if (end == std::string::npos) break;
    if (std::find(attrs.begin(), attrs.end(), "src") == attrs.end()) {
      out.emplace_back(html.substr(after, end - after));
    }
    pos = end + close.size();
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool compress(const std::string& in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.assign(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal of arbitrary bytes, cut into lines. Octal escapes are
// always three digits, so a following digit is never swallowed.
void write_literal(std::ostream& os, std::string_view bytes) {
  os << "\n    \"";
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    if (line >= 100) {
      os << "\"\n    \"";
      line = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      os << static_cast<char>(c);
      ++line;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      os << buf;
      line += 4;
    }
  }
  os << "\"";
}

void write_hash_array(std::ostream& os, const std::string& name, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return;
  os << "const std::string_view " << name << "[] = {";
  for (const auto& h : hashes) os << "\n    \"" << h << "\",";
  os << "\n};\n";
}

std::string span_of(const std::string& name, bool empty) {
  return empty ? "{}" : "std::span<const std::string_view>(" + name + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: asset_gen <dist folder> <output .cpp> <function name>\n";
    return 2;
  }
  fs::path dist = argv[1];
  fs::path output = argv[2];
  std::string function = argv[3];

  std::vector<Asset> assets;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    if (it->file_size() > kMaxFileBytes) {
      std::cerr << "asset_gen: " << it->path() << " is larger than " << kMaxFileBytes << " bytes\n";
      return 1;
    }
    Asset a;
    a.key = "/" + fs::relative(it->path(), dist).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (!in && !in.eof()) {
      std::cerr << "asset_gen: cannot read " << it->path() << "\n";
      return 1;
    }
    a.bytes = buf.str();
    assets.push_back(std::move(a));
  }
  if (ec) {
    std::cerr << "asset_gen: cannot list " << dist << ": " << ec.message() << "\n";
    return 1;
  }
  if (assets.empty()) {
    std::cerr << "asset_gen: " << dist << " holds no files\n";
    return 1;
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });

  std::vector<std::string> script_hashes;
  for (auto& a : assets) {
    if (ends_with(a.key, ".js")) script_hashes.push_back(csp_hash(a.bytes));
    if (ends_with(a.key, ".html") || ends_with(a.key, ".htm")) {
      for (const auto& s : inline_contents(a.bytes, "script")) a.inline_scripts.push_back(csp_hash(s));
      for (const auto& s : inline_contents(a.bytes, "style")) a.inline_styles.push_back(csp_hash(s));
    }
    if (!compress(a.bytes, a.compressed)) {
      std::cerr << "asset_gen: Brotli failed on " << a.key << "\n";
      return 1;
    }
  }

  std::ostringstream os;
  os << "// Generated by tools/asset_gen; do not edit.\n"
        "#include \"app/manifest/asset_table.h\"\n\n"
        "namespace qf::app::manifest {\nnamespace {\n\n"
        "using namespace std::string_view_literals;\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    os << "// " << assets[i].key << ": " << assets[i].bytes.size() << " bytes\n";
    os << "constexpr std::string_view kData" << i << " =";
    write_literal(os, assets[i].compressed);
    os << "sv;\n\n";
  }
  os << "const AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    os << "    {\"" << assets[i].key << "\", kData" << i << ", " << assets[i].bytes.size() << "},\n";
  }
  os << "};\n\n";
  write_hash_array(os, "kScriptHashes", script_hashes);
  std::vector<std::size_t> pages;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    if (!ends_with(a.key, ".html") && !ends_with(a.key, ".htm")) continue;
    pages.push_back(i);
    write_hash_array(os, "kPage" + std::to_string(i) + "Scripts", a.inline_scripts);
    write_hash_array(os, "kPage" + std::to_string(i) + "Styles", a.inline_styles);
  }
  if (!pages.empty()) {
    os << "const PageHashes kPages[] = {\n";
    for (auto i : pages) {
      std::string n = "kPage" + std::to_string(i);
      os << "    {\"" << assets[i].key << "\", " << span_of(n + "Scripts", assets[i].inline_scripts.empty()) << ", "
         << span_of(n + "Styles", assets[i].inline_styles.empty()) << "},\n";
    }
    os << "};\n";
  }
  os << "\n}  // namespace\n\n"
     << "AssetTable " << function << "() {\n"
     << "  return AssetTable(kEntries, " << (script_hashes.empty() ? "{}" : "kScriptHashes") << ", "
     << (pages.empty() ? "{}" : "kPages") << ");\n"
     << "}\n\n}  // namespace qf::app::manifest\n";

  std::string text = os.str();
  std::ifstream old(output, std::ios::binary);
  std::ostringstream old_text;
  if (old) old_text << old.rdbuf();
  if (old && old_text.str() == text) return 0;
  old.close();
  fs::create_directories(output.parent_path(), ec);
  fs::path tmp = output;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "asset_gen: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    std::cerr << "asset_gen: cannot write " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
