// The pure parts of the updater: version order, the installer's file name,
// the notes and the view the interface sees, and the offer signature checked
// against a signature made by another implementation.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/updater/updater.h"
#include "core/crypto/encoding.h"
#include "core/crypto/signature.h"

namespace qf::app::updater {
namespace {

using Pieces = std::vector<std::uint64_t>;

// Parsing never fails. The text is trimmed, leading lowercase v's are dropped, and the rest is
// split at dots; a piece that is not a plain unsigned 64-bit number becomes 0 and keeps its place,
// so "1..2" gives [1, 0, 2].
TEST(UpdateVersion, ParsesPieces) {
  struct Case {
    const char* text;
    Pieces pieces;
    const char* why;
  };
  const Case cases[] = {
      {"0.14.3", {0, 14, 3}, "plain"},
      {"v0.14.3", {0, 14, 3}, "a leading v is dropped"},
      {"vv1.2", {1, 2}, "every leading v"},
      {"V1.2", {0, 2}, "an uppercase V stays and spoils its piece"},
      {" \t0.14.3\u00a0\n", {0, 14, 3}, "Unicode white space trimmed at both ends"},
      {"1..2", {1, 0, 2}, "an empty piece counts"},
      {"", {0}, "an empty text is one empty piece"},
      {"0.15-beta", {0, 0}, "letters spoil the piece"},
      {"+1.+2", {1, 2}, "a plus sign is allowed"},
      {"-1.2", {0, 2}, "a minus sign is not"},
      {"1. 2", {1, 0}, "an inner space spoils the piece"},
      {"18446744073709551615", {UINT64_MAX}, "the largest piece"},
      {"18446744073709551616.1", {0, 1}, "an overflowing piece is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parse_version(c.text), c.pieces);
  }
}

// Versions compare piece by piece as numbers, and the first difference decides. Against [0, 14,
// 3], "0.14.10" wins because 10 > 3, although as text "10" sorts before "3"; "1" wins on its first
// piece alone. A malformed version turns into low pieces and so tends to count as not newer:
// "0.15-beta" is [0, 0], and 0 < 14 at the second piece.
TEST(UpdateVersion, NewerThanThisBuild) {
  struct Case {
    const char* offered;
    bool newer;
    const char* why;
  };
  const Case cases[] = {
      {"0.15.0", true, "minor step"},
      {"0.14.10", true, "pieces compare as numbers, not text"},
      {"0.14.3", false, "equal"},
      {"v0.14.3", false, "equal with a leading v"},
      {"0.14.3.0", true, "the longer list wins when the rest is equal"},
      {"0.15-beta", false, "parses as [0, 0]"},
      {"0.14.2", false, "older"},
      {"1", true, "a single piece"},
      {"V1.0", false, "uppercase V: [0, 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_newer(c.offered, "0.14.3"), c.newer) << c.offered;
  }
}

// The offered name is first filtered to ASCII letters, digits, dot, underscore and hyphen. If the
// result is empty, "." or "..", the name is built as "Quillfern_" plus the version and filtered as
// well. "../../Setup 1.2.exe" loses its slashes and space and becomes "....Setup1.2.exe", a single
// file name that cannot climb out of its folder.
TEST(UpdateInstallerName, FilteredAndNeverAFolder) {
  struct Case {
    const char* offered;
    const char* version;
    const char* name;
    const char* why;
  };
  const Case cases[] = {
      {"../../Setup 1.2.exe", "1.2", "....Setup1.2.exe", "separators and spaces dropped, dots kept"},
      {"quillfern_0.15.0-linux.run", "0.15.0", "quillfern_0.15.0-linux.run", "kept as it is"},
      {"Установщик", "0.15.0", "Quillfern_0.15.0", "non-ASCII only: the fallback"},
      {"", "0.15.0", "Quillfern_0.15.0", "empty: the fallback"},
      {"..", "0.15.0", "Quillfern_0.15.0", "the parent folder: the fallback"},
      {"/./", "0.15.0", "Quillfern_0.15.0", "one dot after the filter: the fallback"},
      {"", "../v1 2", "Quillfern_..v12", "the fallback goes through the filter too"},
      {"", "", "Quillfern_", "no version either"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(installer_file_name(c.offered, c.version), c.name);
  }
  // Drive colons, both kinds of slash, spaces and non-ASCII letters are dropped without a
  // substitute, so their neighbours join up: "d e" becomes "de".
  EXPECT_EQ(sanitize_installer_name("a:b\\c/d e\u00e9f_g-h.i"), "abcdef_g-h.i");
  // Refusing "." and ".." is the job of installer_file_name, so a caller that uses this filter
  // alone can still get a name made of dots.
  EXPECT_EQ(sanitize_installer_name("..."), "...") << "the filter alone keeps dots";
}

// The expected text is compared whole, which fixes the key order and shows that neither the digest
// nor the signature reaches the page. The version is shown as offered, with its leading v.
TEST(UpdateView, ExactKeysSortedNotesAndRefusedNotesAsNull) {
  // The digest and signature are recognisable runs of "a" and "b", of the lengths a real offer has
  // in hex.
  UpdateInfo info{"v0.15.0", "0.14.3", json::Value(), 1234, "setup.run", std::string(64, 'a'), std::string(128, 'b')};
  struct Case {
    std::string notes;
    const char* shown;
    const char* why;
  };
  // Refused notes all end up as null, whatever the reason. The long case is valid JSON, a string
  // of kMaxNotesBytes characters plus two quotes, so its length is the only ground for refusing
  // it.
  const Case cases[] = {
      {R"({"ru":"Исправления","en":"Fixes"})", R"({"en":"Fixes","ru":"Исправления"})", "keys in byte order"},
      {R"({"b":{"z":1,"a":[{"y":0,"x":1}]},"a":null})", R"({"a":null,"b":{"a":[{"x":1,"y":0}],"z":1}})",
       "nested objects sorted too"},
      {"plain words", "null", "not JSON"},
      {"", "null", "empty"},
      {std::string(200, '[') + std::string(200, ']'), "null", "nested deeper than the codec reads"},
      {"\"" + std::string(kMaxNotesBytes, 'x') + "\"", "null", "longer than the cap"},
      {"\"<b>hi</b>\"", R"("<b>hi</b>")", "markup stays text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    info.notes = parse_notes(c.notes);
    EXPECT_EQ(serialize_update_info_view(info), std::string(R"({"version":"v0.15.0","current":"0.14.3","notes":)") +
                                                     c.shown + R"(,"size":1234,"file_name":"setup.run"})");
  }
}

// Made once with Debian's python3-cryptography (Ed25519 over OpenSSL, not
// libsodium), from the private key sha256("quillfern interop update
// vector"), over "qf-update-offer-v01|linux|0.15.0|" + the digest:
//   Ed25519PrivateKey.from_private_bytes(seed).sign(text).hex()
// Only the public half is kept here.
constexpr const char* kPythonKey = "c6340fa4593d0d583facbc6662d7812506cb93e36ecf9b881f4cb937aac544cf";
// The digest is signed as this lowercase text, not as the 32 bytes it stands for, so a change of
// letter case breaks the signature.
constexpr const char* kPythonDigest = "b8d79dd9085bc5326ca1968c37b26339e525478a8c8befd9dec5ae891c779bed";
constexpr const char* kPythonSignature =
    "a22323c530caf61d81ab5185f3bbf34bfdc22b48def24709b6525ffaecbbdf70"
    "7df6ec579b38c54e9284f5e7631d4900d4b442bb5724322aff244948cc096809";

// The signature covers platform, version and digest together, each byte for byte, so an offer
// signed for linux cannot be passed off as one for windows. Only the signature's own hex is read
// in either case, since it is decoded before use and is not part of the signed text.
TEST(UpdateSignature, OtherImplementationsOfferAndWhatItCovers) {
  const crypto::Key32 key = *crypto::hex_decode_key(kPythonKey);
  std::string upper_digest(kPythonDigest);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_signature(kPythonSignature);
  for (char& c : upper_signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string platform, version, digest, signature;
    bool ok;
    const char* why;
  };
  // Each failing row changes one thing from the valid first row. The signature has 128 hex digits,
  // that is 64 bytes: dropping one digit leaves 127, which is no whole number of bytes, and
  // dropping two leaves 126, which decodes cleanly to 63 bytes and must be refused for its length.
  const Case cases[] = {
      {"linux", "0.15.0", kPythonDigest, kPythonSignature, true, "as signed"},
      {"linux", "0.15.0", kPythonDigest, upper_signature, true, "signature digits in either case"},
      {"windows", "0.15.0", kPythonDigest, kPythonSignature, false, "another platform"},
      {"linux", "v0.15.0", kPythonDigest, kPythonSignature, false, "version byte for byte"},
      {"linux", "0.15.0", upper_digest, kPythonSignature, false, "digest differing only in case"},
      {"linux", "0.15.0", kPythonDigest, std::string(kPythonSignature).substr(1), false, "odd length"},
      {"linux", "0.15.0", kPythonDigest, std::string(kPythonSignature).substr(2), false, "63 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(crypto::verify_update_offer(key, c.platform, c.version, c.digest, c.signature), c.ok);
  }
  // The built-in placeholder key accepts nothing, not even a valid offer.
  EXPECT_FALSE(crypto::verify_update_offer(*crypto::hex_decode_key(kProductUpdateKeyHex), "linux", "0.15.0",
                                           kPythonDigest, kPythonSignature));
}

}  // namespace
}  // namespace qf::app::updater
