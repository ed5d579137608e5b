// The page files compiled into the program: Brotli streams keyed by request
// path, the script hashes the content security policy admits, and how one
// request is answered from them (fallbacks, decompression, media type,
// policy text).
//
// The table itself is emitted at build time by tools/asset_gen into a
// generated source that defines embedded_assets(); it only points at static
// arrays, so an AssetTable is cheap to copy and lives as long as the program.
//
// Thread safety: every function here is safe on any thread; nothing is
// cached, each request decompresses its entry afresh.
// Errors: a missing path is an empty optional; a damaged stream is an Error
// (it can only come from a broken build).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qf::app::manifest {

// One page file: its Brotli stream and the size of the file it decodes to.
struct AssetEntry {
  std::string_view path;        // "/index.html": leading "/", "/" between folders
  std::string_view compressed;  // one Brotli stream
  std::size_t served_size = 0;  // bytes after decompression
};

// The hashes of one HTML page's inline scripts and inline styles, each
// "'sha256-<base64>'".
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> style_hashes;
};

// Texts a page may carry where the server puts a fresh nonce per response.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QF_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QF_STYLE_NONCE__";

class AssetTable {
 public:
  AssetTable() = default;
  // REQUIRES: entries sorted by path in byte order, paths unique.
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes,
             std::span<const PageHashes> pages)
      : entries_(entries), script_hashes_(script_hashes), pages_(pages) {}

  std::span<const AssetEntry> entries() const { return entries_; }
  // One "'sha256-…'" per script file of the page, as served.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  // The entry stored under exactly this key, or nullptr.
  const AssetEntry* find(std::string_view key) const;
  // The page's own hash lists (empty for a page without inline code).
  const PageHashes* page_hashes(std::string_view key) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> pages_;
};

// The table generated from the page build; defined in the generated source.
AssetTable embedded_assets();

// Decodes one entry. Fails when the stream is damaged or does not decode to
// exactly served_size bytes.
Result<std::string> decompress(const AssetEntry& entry);

// The media type for a file name by its extension ("text/html",
// "text/css", "text/javascript", "image/png", ...); unknown ones are
// "application/octet-stream".
std::string_view mime_for(std::string_view path);

// The policy text for one HTML response: `configured` read as directives,
// with script-src and style-src extended by the given nonces and hashes when
// there are any ("'self'" first when missing, then nonces, then hashes).
// Directives are written back in their order, new ones appended, joined by
// "; ".
std::string build_policy(std::string_view configured, std::span<const std::string> script_nonces,
                         std::span<const std::string_view> script_hashes, std::span<const std::string> style_nonces,
                         std::span<const std::string_view> style_hashes);

// One file as the shell serves it.
struct ServedFile {
  std::string key;    // the table key that answered
  std::string bytes;  // uncompressed
  std::string mime;
  std::string csp;    // empty: no policy for this file
};

// Answers a request path: drops query and fragment, puts a leading "/" in
// front when it lacks one, then tries the path, the path + ".html", the path +
// "/index.html" and finally "/index.html". HTML answers get the policy built
// from `configured_csp` (when not empty) with the table's script hashes, the
// page's own hashes and fresh nonces for any placeholders. None when no entry
// matches or the entry does not decode.
std::optional<ServedFile> serve(const AssetTable& table, std::string_view request_path,
                                std::string_view configured_csp);

}  // namespace qf::app::manifest
