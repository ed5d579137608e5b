/*
 * Checks the conversions between the program's own data and the formats X11 programs exchange:
 * file URIs and lists of them, the cut and secret marks, and bitmaps with and without a file
 * header. Most tests walk a table of cases, with a trace naming the row that failed. Where both
 * directions exist, the result is converted back and must equal the input, so the two halves
 * cannot drift apart. The bitmap tests build their input with a small header writer and read
 * fields back as little-endian numbers.
 */
#include "app/platform/x11_formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace x11 = qf::app::platform::x11;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(X11Formats, FileUrisEncodeEverythingButPlainCharacters) {
  struct Case {
    std::string path;
    std::string uri;
  };
  // Escapes work on UTF-8 bytes, not characters: "№" becomes the three escapes %E2%84%96. The
  // percent sign must itself be escaped, or decoding "100%/a" would take "%/a" for an escape.
  const Case cases[] = {
      {"/tmp/a b.txt", "file:///tmp/a%20b.txt"},
      {"/x/100%/a#b?c", "file:///x/100%25/a%23b%3Fc"},
      {"/Отчёт №2.pdf", "file:///%D0%9E%D1%82%D1%87%D1%91%D1%82%20%E2%84%962.pdf"},
      {"/a-b_c.d~e", "file:///a-b_c.d~e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(x11::file_uri(c.path), c.uri);
    EXPECT_EQ(x11::path_from_file_uri(c.uri), c.path);
  }
  EXPECT_EQ(x11::file_uri("relative/p"), std::nullopt);
  EXPECT_EQ(x11::file_uri(""), std::nullopt);
}

TEST(X11Formats, OnlyLocalWellFormedFileUrisGivePaths) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  // The scheme matches in any case, and the host may be empty or "localhost". An escape needs two
  // hex digits, so "%2" at the end fails, and an encoded zero byte is refused because it would end
  // a C path early.
  const Case cases[] = {
      {"file://localhost/a%20b", "/a b"},
      {"FILE:///upper", "/upper"},
      {"https://example.org/x", std::nullopt},
      {"file://otherhost/x", std::nullopt},
      {"file:///bad%2", std::nullopt},
      {"file:///bad%zz", std::nullopt},
      {"file:///nul%00byte", std::nullopt},
      {"file:", std::nullopt},
      {"file://", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(x11::path_from_file_uri(c.uri), c.path);
  }
}

TEST(X11Formats, UriListsAndGnomeFileListsBothWays) {
  EXPECT_EQ(x11::paths_from_uri_list("# a comment\r\nfile:///a%20b\r\nhttps://example.org/\r\n\r\nfile:///c\n"),
            (std::vector<std::string>{"/a b", "/c"}));
  EXPECT_EQ(x11::paths_from_uri_list("file:///no-final-newline"), (std::vector<std::string>{"/no-final-newline"}));
  EXPECT_EQ(x11::paths_from_gnome_copied_files("cut\nfile:///x\nfile:///y%20z"),
            (std::vector<std::string>{"/x", "/y z"}));
  // A relative path is left out and the rest of the list still comes through. Here each line ends
  // in CRLF, whereas the GNOME form separates lines with a bare LF and has none at the end.
  EXPECT_EQ(x11::uri_list({"/a b", "relative", "/c"}), "file:///a%20b\r\nfile:///c\r\n");
  EXPECT_EQ(x11::gnome_copied_files({"/a b", "/c"}, false), "copy\nfile:///a%20b\nfile:///c");
  EXPECT_EQ(x11::gnome_copied_files({"/a"}, true), "cut\nfile:///a");
}

TEST(X11Formats, CutFileListsAndSecretHints) {
  struct Case {
    std::string_view value;
    bool expected;
    const char* why;
  };
  const Case cuts[] = {
      {"cut\nfile:///x", true, "a cut"},
      {"copy\nfile:///x", false, "a copy"},
      {"", false, "no first line"},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(x11::is_cut(c.value), c.expected);
  }
  const Case hints[] = {
      {"secret", true, "the password manager's mark"},
      {"secret\n", true, "with a line end behind it"},
      {"public", false, "another value"},
      {"secre", false, "cut short"},
      {"", false, "empty"},
  };
  for (const auto& c : hints) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(x11::is_secret_hint(c.value), c.expected);
  }
  EXPECT_TRUE(x11::is_secret_hint(x11::kSecretHint)) << "what we offer must read as secret";
}

// A bitmap header of the given size with `extra` bytes behind it.
Bytes dib(std::uint32_t header, std::uint16_t bpp, std::uint32_t compression, std::uint32_t used, std::size_t extra) {
  // Fields not set below stay zero, width and height included. `header` must be 12 or at least 36,
  // since the longer form writes up to byte 35.
  Bytes d(header + extra, 0);
  auto put32 = [&](std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, header);
  if (header == 12) {
    d[10] = static_cast<std::uint8_t>(bpp);
  } else {
    d[14] = static_cast<std::uint8_t>(bpp);
    put32(16, compression);
    put32(32, used);
  }
  return d;
}

std::uint32_t le32_at(const Bytes& b, std::size_t off) {
  // The top byte is widened to unsigned before the shift, because a value of 128 or more shifted
  // by 24 does not fit a signed int.
  return static_cast<std::uint32_t>(b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) |
                                    (static_cast<std::uint32_t>(b[off + 3]) << 24));
}

TEST(X11Formats, BmpFileHeaderPointsPastMasksAndColourTable) {
  struct Case {
    const char* what;
    Bytes dib;
    std::uint32_t pixel_offset;
  };
  // The offset is 14 bytes of file header, plus the bitmap header, masks and colour table. Two
  // colours of 4 bytes give 14 + 40 + 8 = 62; the core header's entries take 3 bytes, so 1 bit
  // gives 2 * 3 = 6. The version-5 header holds its masks inside, so nothing is added to 14 + 124.
  const Case cases[] = {
      {"24-bit info header", dib(40, 24, 0, 0, 8), 54},
      {"32-bit info header with three masks", dib(40, 32, 3, 0, 12 + 8), 66},
      {"32-bit info header with four masks", dib(40, 32, 6, 0, 16 + 8), 70},
      {"8-bit, full colour table", dib(40, 8, 0, 0, 1024 + 4), 54 + 1024},
      {"8-bit, two colours used", dib(40, 8, 0, 2, 8 + 4), 54 + 8},
      {"version-5 header", dib(124, 32, 3, 0, 16), 138},
      {"core header, 1 bit", dib(12, 1, 0, 0, 6 + 4), 14 + 12 + 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bmp = x11::bmp_from_dib(c.dib);
    ASSERT_TRUE(bmp);
    EXPECT_EQ((*bmp)[0], 'B');
    EXPECT_EQ((*bmp)[1], 'M');
    EXPECT_EQ(le32_at(*bmp, 2), bmp->size());
    EXPECT_EQ(le32_at(*bmp, 10), c.pixel_offset);
    EXPECT_EQ(x11::dib_from_bmp(*bmp), c.dib);
  }
  EXPECT_FALSE(x11::bmp_from_dib(Bytes(5, 0)));
  EXPECT_FALSE(x11::bmp_from_dib(dib(200, 32, 0, 0, 0))) << "unknown header size";
  // With no count given, 8 bits mean 256 entries, or 1024 bytes, and only 10 follow the header.
  EXPECT_FALSE(x11::bmp_from_dib(dib(40, 8, 0, 0, 10))) << "colour table past the end";
  EXPECT_FALSE(x11::dib_from_bmp(bytes_of("XX0123456789abcdef")));
}

}  // namespace
