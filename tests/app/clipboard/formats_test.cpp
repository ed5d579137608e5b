// The byte layouts the backends exchange: text blocks and file lists.
#include "app/clipboard/formats.h"

#include <gtest/gtest.h>

#include "clip_fixtures.h"

namespace {

using namespace qf::app::clipboard;
using namespace std::string_view_literals;
using qf::app::clipboard::testing::utf16_block;

// The converter handles the whole block and does not stop at a NUL; cutting the text at the first
// one is left to the clipboard reader. An unpaired surrogate becomes U+FFFD (EF BF BD), and a last
// byte that makes no full unit is dropped.
TEST(TextBlock, ConvertsEveryUnitLikeTheSystemConverter) {
  struct Case {
    const char* why;
    Bytes block;
    std::string utf8;
  };
  // Inputs with inner zeros need the sv suffix or an explicit length, otherwise the literal would
  // end at its first NUL and the case would test only "abc".
  const Case cases[] = {
      {"terminator kept as a zero byte", utf16_block(u"abc"), std::string("abc\0", 4)},
      {"bytes behind the terminator kept", utf16_block(u"abc\0def"sv, false), std::string("abc\0def", 7)},
      {"Cyrillic and a surrogate pair", utf16_block(u"Жд\U0001F600", false), "Жд\xF0\x9F\x98\x80"},
      {"unpaired high surrogate", utf16_block(u"a\xD800z", false), "a\xEF\xBF\xBDz"},
      {"unpaired low surrogate", utf16_block(u"\xDC00", false), "\xEF\xBF\xBD"},
      {"high surrogate at the very end", utf16_block(u"a\xD83D", false), "a\xEF\xBF\xBD"},
      {"odd trailing byte ignored", Bytes{'a', 0, 'b'}, "a"},
      {"empty block", Bytes{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(utf16le_block_to_utf8(c.block), c.utf8);
  }
}

TEST(TextBlock, WritesUtf16WithTerminatorAndRefusesInvalidUtf8) {
  EXPECT_EQ(utf8_to_utf16le_block("Ж\U0001F600"), utf16_block(u"Ж\U0001F600"));
  // Empty text is valid and still gets its terminator, so the block is two bytes, not none.
  EXPECT_EQ(utf8_to_utf16le_block(""), (Bytes{0, 0}));
  EXPECT_FALSE(utf8_to_utf16le_block("a\xFFz").has_value());
  EXPECT_FALSE(utf8_to_utf16le_block("\xED\xA0\x80").has_value());  // an encoded surrogate
}

// Writes the 20-byte header by hand as five little-endian 32-bit fields, so the tests do not
// depend on the builder they check. The first field is the offset of the name list, and the last
// tells two-byte names (1) from one-byte names (0).
Bytes header(std::uint32_t offset, bool wide) {
  Bytes b;
  for (std::uint32_t v : {offset, 0u, 0u, 0u, wide ? 1u : 0u}) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DropFiles, BuiltBlockHasTheFixedHeaderAndReadsBack) {
  const std::vector<std::string> paths = {"/home/u/Отчёт.txt", "/tmp/O'Brien/a b"};
  const Bytes block = build_drop_files(paths);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 20), header(20, true));
  Bytes list = concat(utf16_block(u"/home/u/Отчёт.txt"), utf16_block(u"/tmp/O'Brien/a b"));
  // Each name has its own NUL unit; this further one ends the list.
  list.insert(list.end(), {0, 0});
  EXPECT_EQ(Bytes(block.begin() + 20, block.end()), list);

  auto back = parse_drop_files(block);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].native(), paths[0]);
  EXPECT_EQ((*back)[1].native(), paths[1]);
}

TEST(DropFiles, ParsesWhatOtherProgramsPlaceAndRefusesDamagedBlocks) {
  struct Case {
    const char* why;
    Bytes block;
    std::optional<std::vector<std::string>> paths;
  };
  Bytes two_wide = concat(header(20, true), concat(utf16_block(u"/a"), utf16_block(u"/b/c")));
  two_wide.insert(two_wide.end(), {0, 0});
  // The offset is 28, the 20 header bytes plus 8 of filler. A parser that assumed the list follows
  // the header would read 0xEE bytes as a name.
  Bytes padded = concat(header(28, true), Bytes(8, 0xEE));  // list further out
  padded = concat(padded, utf16_block(u"/x"));
  padded.insert(padded.end(), {0, 0});
  // 0xFF cannot occur in UTF-8, so this fails if narrow names are converted or validated.
  Bytes narrow = concat(header(20, false), Bytes{'/', 'n', 0xFF, 0, 0});  // path bytes kept as they are
  Bytes no_final = concat(header(20, true), utf16_block(u"/a"));
  Bytes unterminated = concat(header(20, true), utf16_block(u"/a", false));
  // An empty list is a valid result and differs from a refusal, which gives no value. The offset
  // rows miss on both sides: 8 points into the 20-byte header, and 400 lies beyond a 22-byte
  // block.
  const Case cases[] = {
      {"two wide names", two_wide, std::vector<std::string>{"/a", "/b/c"}},
      {"list behind padding", padded, std::vector<std::string>{"/x"}},
      {"narrow names", narrow, std::vector<std::string>{std::string("/n\xFF")}},
      {"zero entries", concat(header(20, true), {0, 0}), std::vector<std::string>{}},
      {"shorter than the header", Bytes(19, 0), std::nullopt},
      {"offset inside the header", concat(header(8, true), {0, 0}), std::nullopt},
      {"offset past the end", concat(header(400, true), {0, 0}), std::nullopt},
      {"no final NUL", no_final, std::nullopt},
      {"name runs past the end", unterminated, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = parse_drop_files(c.block);
    // Fatal, so that past the check below both sides are known to hold a list.
    ASSERT_EQ(got.has_value(), c.paths.has_value());
    if (!got) continue;
    std::vector<std::string> texts;
    for (const auto& p : *got) texts.push_back(p.native());
    EXPECT_EQ(texts, *c.paths);
  }
}

}  // namespace
