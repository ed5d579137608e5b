/*
 * Turns a request path into a finished page answer. serve() trims the path, tries a short list of
 * keys against the sorted table, decodes the entry that matched and takes the media type from that
 * entry's key. For an .html entry under a non-empty policy it writes fresh random numbers into the
 * page and passes those same numbers, with the hashes, to build_policy(), so the bytes and the
 * policy text agree for that one response. Entries and hashes are held as views, so the arrays
 * behind them must outlive the table.
 */
#include "app/manifest/asset_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <brotli/decode.h>

#include "core/crypto/random.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::manifest {
namespace {

spdlog::logger& lg() { return qf::log::get("manifest"); }

// Splits on ASCII white space.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // Trailing white space ends the scan with i == start; the test keeps that empty word out.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

void extend(std::vector<Directive>& policy, std::string_view name, std::span<const std::string> nonces,
            std::span<const std::string_view> hashes) {
  // Returning early leaves the configured directive as it was. This matters because browsers
  // ignore 'unsafe-inline' in a source list that carries a nonce or a hash, and a newly added
  // script-src takes over from default-src.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back({std::string(name), {}});
    // push_back may move the vector's storage, so the iterator is taken again.
    it = policy.end() - 1;
  }
  auto& src = it->sources;
  auto add = [&](std::string s) {
    // A hash that stands both in the table's list and in the page's own list is written once.
    if (std::find(src.begin(), src.end(), s) == src.end()) src.push_back(std::move(s));
  };
  add("'self'");
  for (const auto& n : nonces) add("'nonce-" + n + "'");
  for (auto h : hashes) add(std::string(h));
}

// Replaces every occurrence of `placeholder` by a fresh random 64-bit number
// in decimal and returns the numbers, one per replacement.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder) {
  // The placeholder must not be empty: an empty text matches at every position and the loop would
  // not end.
  std::vector<std::string> nonces;
  for (std::size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
    std::array<std::uint8_t, 8> raw{};
    qf::crypto::random_bytes(raw);
    std::uint64_t n = 0;
    // The first byte ends up highest: bytes 0,0,0,0,0,0,1,2 give 258.
    for (auto b : raw) n = (n << 8) | b;
    std::string text = std::to_string(n);
    page.replace(at, placeholder.size(), text);
    // The number is rarely as long as the placeholder, so the search resumes right behind the
    // inserted text.
    at += text.size();
    nonces.push_back(std::move(text));
  }
  return nonces;
}

bool ends_with(std::string_view s, std::string_view tail) {
  // The size test comes first because the unsigned subtraction would wrap for a shorter s.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const {
  // Binary search: in an unsorted table an existing path could be missed without any error.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.path < k; });
  return it != entries_.end() && it->path == key ? &*it : nullptr;
}

const PageHashes* AssetTable::page_hashes(std::string_view key) const {
  // A linear scan, so the pages may stand in any order; the first match wins.
  for (const auto& p : pages_) {
    if (p.path == key) return &p;
  }
  return nullptr;
}

Result<std::string> decompress(const AssetEntry& entry) {
  // Decoding into a buffer of exactly the recorded size bounds the memory a
  // damaged stream can claim.
  // One spare byte tells "longer than recorded" apart from "exactly right".
  std::string probe(entry.served_size + 1, '\0');
  // In: the room available; out: the bytes written. With served_size 100 the room is 101, so a
  // stream of 101 bytes decodes and fails the size check below, while one of 150 does not fit and
  // fails as undecodable.
  std::size_t out_size = probe.size();
  auto rc = BrotliDecoderDecompress(entry.compressed.size(), reinterpret_cast<const std::uint8_t*>(entry.compressed.data()),
                                    &out_size, reinterpret_cast<std::uint8_t*>(probe.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) {
    return fail(Error::corrupt("embedded asset " + std::string(entry.path) + " does not decode"));
  }
  if (out_size != entry.served_size) {
    return fail(Error::corrupt("embedded asset " + std::string(entry.path) + " decodes to " + std::to_string(out_size) +
                               " bytes, expected " + std::to_string(entry.served_size)));
  }
  probe.resize(out_size);
  return probe;
}

std::string_view mime_for(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view mime;
  };
  // The web view runs a module script only when it arrives with a
  // JavaScript type; the rest keeps images, fonts and data files usable.
  static constexpr Type kTypes[] = {
      {".html", "text/html"}, {".htm", "text/html"},
      {".css", "text/css"},                  {".js", "text/javascript"},
      {".mjs", "text/javascript"},           {".json", "application/json"},
      {".map", "application/json"},          {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                  {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},                {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},                 {".txt", "text/plain"},
  };
  // Only the last path segment counts, so the dot in "/v1.2/readme" is not taken for an extension.
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The last dot decides and stays in ext, as in the table: "app.min.JS" gives ".js".
  const std::string ext = text::ascii_lower(name.substr(dot));
  for (const auto& t : kTypes) {
    if (t.ext == ext) return t.mime;
  }
  return "application/octet-stream";
}

std::string build_policy(std::string_view configured, std::span<const std::string> script_nonces,
                         std::span<const std::string_view> script_hashes, std::span<const std::string> style_nonces,
                         std::span<const std::string_view> style_hashes) {
  std::vector<Directive> policy;
  std::size_t start = 0;
  // When no ";" is left, end becomes the size and start the size plus one, which ends the loop. An
  // empty policy takes one pass and yields no directive.
  while (start <= configured.size()) {
    auto end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    auto parts = words(configured.substr(start, end - start));
    // Empty pieces, as after a closing ";", are dropped; this also guarantees the first word used
    // as the name.
    if (!parts.empty()) {
      Directive d{parts.front(), {}};
      d.sources.assign(parts.begin() + 1, parts.end());
      policy.push_back(std::move(d));
    }
    start = end + 1;
  }
  // With "default-src 'self'" configured, one script hash H and nothing for styles, the result is
  // "default-src 'self'; script-src 'self' H".
  extend(policy, "script-src", script_nonces, script_hashes);
  extend(policy, "style-src", style_nonces, style_hashes);
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::optional<ServedFile> serve(const AssetTable& table, std::string_view request_path,
                                std::string_view configured_csp) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string base(path);
  // The keys carry a leading "/"; a path without one (or the bare page name)
  // must still find its entry.
  if (base.empty() || base.front() != '/') base.insert(0, "/");
  // "/settings?x=1" tries "/settings", "/settings.html", "/settings/index.html" and "/index.html".
  // The last one also answers "/" and any unknown path, so a missing file normally yields the
  // start page rather than nothing.
  const std::string candidates[] = {base, base + ".html", base + "/index.html", "/index.html"};
  const AssetEntry* entry = nullptr;
  for (const auto& c : candidates) {
    if ((entry = table.find(c))) break;
    lg().debug("asset {} not found", c);
  }
  if (!entry) return std::nullopt;
  auto bytes = decompress(*entry);
  // A damaged entry ends the request; the remaining candidates are not tried.
  if (!bytes) {
    lg().error("{}", bytes.error().detail());
    return std::nullopt;
  }
  ServedFile out;
  // The key and media type come from the entry, not the request: "/settings" answered by
  // "/settings.html" is text/html.
  out.key = std::string(entry->path);
  out.bytes = std::move(*bytes);
  out.mime = std::string(mime_for(entry->path));
  if (ends_with(entry->path, ".html") && !configured_csp.empty()) {
    // The placeholders must be filled before the policy is built, since the policy lists the
    // numbers put into the page.
    auto script_nonces = fill_nonces(out.bytes, kScriptNoncePlaceholder);
    auto style_nonces = fill_nonces(out.bytes, kStyleNoncePlaceholder);
    // Hashes shared by all pages come first, then the page's own; styles have only the page's own.
    std::vector<std::string_view> script_hashes(table.script_hashes().begin(), table.script_hashes().end());
    std::vector<std::string_view> style_hashes;
    if (const auto* own = table.page_hashes(entry->path)) {
      script_hashes.insert(script_hashes.end(), own->script_hashes.begin(), own->script_hashes.end());
      style_hashes.assign(own->style_hashes.begin(), own->style_hashes.end());
    }
    out.csp = build_policy(configured_csp, script_nonces, script_hashes, style_nonces, style_hashes);
  }
  return out;
}

}  // namespace qf::app::manifest
