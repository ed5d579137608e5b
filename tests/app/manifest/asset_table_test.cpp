/*
 * Checks that web page files packed into a compressed table come back byte for byte and go out
 * with the right media type and content security policy. Expected bytes and hashes are computed
 * from the source folders at run time, so a table is compared with the files it was built from.
 * The real embedded page is tested along with a small fixture, whose inline code and nested pages
 * serve the lookup and policy cases. Requests run through serve(), which picks the entry, unpacks
 * it and completes the policy for HTML pages with hashes and nonces.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/manifest/asset_table.h"
#include "app/manifest/manifest.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"

namespace qf::app::manifest {

// Generated at build time from tests/app/manifest/fixture_dist.
AssetTable fixture_assets();

namespace {

namespace fs = std::filesystem;

// Maps each regular file under dist to its raw bytes. Keys take the form the table uses: a leading
// slash, and forward slashes on any platform thanks to generic_string().
std::map<std::string, std::string> read_dist(const fs::path& dist) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    // Binary mode keeps line endings as they are; a translated one would break the byte
    // comparison.
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    out["/" + fs::relative(e.path(), dist).generic_string()] = buf.str();
  }
  return out;
}

// The single quotes are part of the value, because the table stores its hashes ready for use in a
// policy.
std::string hash_of(std::string_view bytes) {
  return "'sha256-" + crypto::base64_encode(crypto::sha256(bytes)) + "'";
}

void expect_round_trip(const AssetTable& table, const fs::path& dist) {
  auto files = read_dist(dist);
  // An empty folder would let an empty table pass the checks below.
  ASSERT_FALSE(files.empty());
  // Equal counts, together with a successful find() for each file, rule out extra entries in the
  // table.
  EXPECT_EQ(table.entries().size(), files.size());
  std::set<std::string> want_hashes;
  for (const auto& [key, bytes] : files) {
    SCOPED_TRACE(key);
    const auto* entry = table.find(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->served_size, bytes.size());
    auto decoded = decompress(*entry);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().detail();
    EXPECT_EQ(*decoded, bytes);
    // Only script files count here; the hashes of inline code are kept per page, in page_hashes().
    if (key.ends_with(".js")) want_hashes.insert(hash_of(bytes));
  }
  std::set<std::string> hashes(table.script_hashes().begin(), table.script_hashes().end());
  EXPECT_EQ(hashes, want_hashes);
}

TEST(AssetTable, EmbeddedPageRoundTripsByteExact) { expect_round_trip(embedded_assets(), QF_EMBEDDED_DIST); }

TEST(AssetTable, FixtureRoundTripsByteExact) { expect_round_trip(fixture_assets(), QF_FIXTURE_DIST); }

TEST(AssetTable, EmbeddedPageIsServedUnderThePolicy) {
  auto table = embedded_assets();
  ASSERT_EQ(table.script_hashes().size(), 1u);
  std::string_view hash = table.script_hashes()[0];
  // SHA-256 gives 32 bytes, which Base64 writes as 44 characters ending in one equals sign. The
  // prefix with its opening quote has 8 characters and the closing quote 1, so 8 + 44 + 1 = 53.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='"));

  auto page = serve(table, "/index.html", kContentSecurityPolicy);
  ASSERT_TRUE(page.has_value());
  // The configured policy has no script-src, so one is added at the end with 'self' and the hash
  // of the script file.
  EXPECT_EQ(page->csp, "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                           std::string(hash));
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_EQ(page->csp.find("nonce"), std::string::npos);

  // Every other file goes out without a policy, with its own media type.
  std::map<std::string, std::string> types = {
      {".css", "text/css"}, {".js", "text/javascript"}, {".png", "image/png"}};
  int others = 0;
  for (const auto& e : table.entries()) {
    // Needs a dot in each path, since substr() throws when rfind() finds none.
    auto ext = std::string(e.path.substr(e.path.rfind('.')));
    if (ext == ".html") continue;
    SCOPED_TRACE(std::string(e.path));
    auto f = serve(table, e.path, kContentSecurityPolicy);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->key, e.path);
    EXPECT_EQ(f->csp, "");
    if (types.count(ext)) {
      EXPECT_EQ(f->mime, types[ext]);
    }
    ++others;
  }
  EXPECT_GE(others, 3);
}

// Requests lose their query and fragment and gain a missing leading slash. A path with no file of
// its own may match path.html or path/index.html, as /about and /help do, and /index.html answers
// the rest.
TEST(AssetTable, LookupFallbacks) {
  auto table = fixture_assets();
  struct Case {
    std::string request;
    std::string key;  // empty: no answer
  };
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},  // keys carry the slash, requests may not
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings", "/index.html"},
      {"/index.html#pet", "/index.html"},
      {"index.html#floor", "/index.html"},
      {"/x?y#z", "/index.html"},
      {"/about", "/about.html"},
      {"/help", "/help/index.html"},
      {"help", "/help/index.html"},
      {"/assets/app.css?v=2", "/assets/app.css"},
      {"assets/app.js", "/assets/app.js"},
      {"/ASSETS/app.js", "/index.html"},  // case matters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto f = serve(table, c.request, kContentSecurityPolicy);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->key, c.key);
    EXPECT_EQ(f->mime, mime_for(c.key));
    EXPECT_EQ(f->csp.empty(), !c.key.ends_with(".html"));
  }
  // Without the page file nothing answers a missing path.
  const AssetEntry only_css[] = {{"/a.css", table.find("/assets/app.css")->compressed, 14}};
  // One stylesheet and no page: the last fallback depends on /index.html being in the table, while
  // the rule about the missing slash still works for a.css.
  AssetTable no_page(only_css, {}, {});
  EXPECT_FALSE(serve(no_page, "/settings", kContentSecurityPolicy).has_value());
  EXPECT_TRUE(serve(no_page, "a.css", kContentSecurityPolicy).has_value());
}

TEST(AssetTable, InlineCodeGetsHashesAndFreshNonces) {
  auto table = fixture_assets();
  auto files = read_dist(QF_FIXTURE_DIST);
  const auto* own = table.page_hashes("/index.html");
  ASSERT_NE(own, nullptr);
  // Two inline scripts and one <STYLE>; the module script (src) and the
  // <scripts> element are not inline scripts.
  ASSERT_EQ(own->script_hashes.size(), 2u);
  ASSERT_EQ(own->style_hashes.size(), 1u);
  // The hashes cover the exact text between the tags, in page order.
  EXPECT_EQ(own->script_hashes[0], hash_of("window.boot = 1;"));
  EXPECT_EQ(own->script_hashes[1], hash_of("window.late = 2;"));
  EXPECT_EQ(own->style_hashes[0], hash_of("body{margin:0}"));

  auto first = serve(table, "/", "default-src 'self'; style-src 'self' 'unsafe-inline'");
  auto second = serve(table, "/", "default-src 'self'; style-src 'self' 'unsafe-inline'");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes.find(kScriptNoncePlaceholder), std::string::npos);
  // Recover the two nonces the page received and check the policy names
  // them, after 'self' and before the hashes.
  std::vector<std::string> nonces;
  for (std::size_t at = first->bytes.find("nonce=\""); at != std::string::npos;
       at = first->bytes.find("nonce=\"", at + 1)) {
    // The name, the equals sign and the opening quote take 7 characters; the value starts after
    // them.
    auto start = at + 7;
    nonces.push_back(first->bytes.substr(start, first->bytes.find('"', start) - start));
  }
  ASSERT_EQ(nonces.size(), 2u);
  for (const auto& n : nonces) {
    EXPECT_FALSE(n.empty());
    EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << n;
  }
  EXPECT_NE(nonces[0], nonces[1]);
  std::string scripts;
  for (auto h : table.script_hashes()) scripts += " " + std::string(h);
  // The style hash is appended to the configured style-src. Scripts had no directive, so
  // script-src is added last: 'self', the nonces in page order, the hashes of script files, then
  // those of the inline scripts.
  EXPECT_EQ(first->csp, "default-src 'self'; style-src 'self' 'unsafe-inline' " + std::string(own->style_hashes[0]) +
                            "; script-src 'self' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] + "'" + scripts + " " +
                            std::string(own->script_hashes[0]) + " " + std::string(own->script_hashes[1]));
  EXPECT_NE(first->bytes, second->bytes) << "nonces are fresh for every response";
  // No policy configured: no policy, and the page is left as built.
  auto bare = serve(table, "/", "");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->csp, "");
  EXPECT_EQ(bare->bytes, files["/index.html"]);
}

// Runs of spaces and empty directives vanish, a missing script-src is created, 'self' is added if
// absent, and a hash already listed is not repeated: in the last case 'sha256-A' stays single
// while 'sha256-B' is appended.
TEST(AssetTable, PolicyBuilding) {
  struct Case {
    std::string configured;
    std::vector<std::string> script_nonces;
    std::vector<std::string_view> script_hashes;
    std::vector<std::string_view> style_hashes;
    std::string want;
  };
  const Case cases[] = {
      {"default-src 'self'", {}, {}, {}, "default-src 'self'"},
      {"default-src  'self' ;;  img-src data: ", {}, {}, {}, "default-src 'self'; img-src data:"},
      {"default-src 'self'", {}, {"'sha256-A'"}, {}, "default-src 'self'; script-src 'self' 'sha256-A'"},
      {"script-src https://cdn", {"7"}, {"'sha256-A'"}, {},
       "script-src https://cdn 'self' 'nonce-7' 'sha256-A'"},
      {"script-src 'self' 'sha256-A'; style-src 'self'", {}, {"'sha256-A'", "'sha256-B'"}, {"'sha256-C'"},
       "script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'sha256-C'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(build_policy(c.configured, c.script_nonces, c.script_hashes, {}, c.style_hashes), c.want);
  }
}

TEST(AssetTable, DamagedEntriesFailCleanly) {
  auto table = fixture_assets();
  const auto* entry = table.find("/assets/app.css");
  ASSERT_NE(entry, nullptr);
  std::string damaged(entry->compressed);
  damaged[damaged.size() / 2] ^= 0x5a;
  // One byte short, so the compressed stream ends before it is complete.
  std::string truncated(entry->compressed.substr(0, entry->compressed.size() - 1));
  const AssetEntry cases[] = {
      {"/d", damaged, entry->served_size},
      {"/t", truncated, entry->served_size},
      {"/short", entry->compressed, entry->served_size - 1},  // decodes to more than recorded
      {"/long", entry->compressed, entry->served_size + 1},
      {"/empty", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto r = decompress(c);
    if (r) {
      // A flipped byte may still decode; it must not pass as the file.
      EXPECT_NE(*r, *decompress(*entry));
    }
  }
  // In the next two cases the compressed data is intact and only the recorded size is off by one,
  // so the size comparison itself has to refuse them. The third has no data at all.
  EXPECT_FALSE(decompress(cases[2]).has_value());
  EXPECT_FALSE(decompress(cases[3]).has_value());
  EXPECT_FALSE(decompress(cases[4]).has_value());
}

// The extension is compared without regard to case and taken from the last path segment:
// /dir.js/file has none and gets the octet-stream default, as unknown extensions do.
TEST(AssetTable, MediaTypes) {
  struct Case {
    std::string path;
    std::string mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html"}, {"/a/b.CSS", "text/css"},
      {"/x.js", "text/javascript"},                {"/x.mjs", "text/javascript"},
      {"/logo.png", "image/png"},                  {"/i.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},                  {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"}, {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_for(c.path), c.mime);
  }
}

}  // namespace
}  // namespace qf::app::manifest
