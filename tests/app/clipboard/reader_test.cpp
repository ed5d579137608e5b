// Reading the clipboard: the order of the three steps, the text quirks, the
// picture rules, the open retries, the concealment markers and content ids.
#include "app/clipboard/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/crypto/sha256.h"

#include "app/clipboard/formats.h"
#include "clip_fixtures.h"
#include "support/pictures_here.h"

namespace {

using namespace qf::app::clipboard;
using namespace std::string_view_literals;
using namespace qf::app::clipboard::testing;
using namespace std::chrono_literals;
namespace image = qf::app::image;

Bytes drop_block(const std::vector<std::string>& paths) { return build_drop_files(paths); }

// Flattens the three layers of a result (error, nothing found, content) into one string, so that
// table rows can state what they expect as text. For a picture only the size is shown; tests that
// care about its bytes compare them separately.
std::string describe(const ReadOutcome& r) {
  if (!r) return "error: " + r.error().detail();
  if (!r->has_value()) return "nothing";
  const ClipContent& c = **r;
  if (auto* t = std::get_if<ClipText>(&c)) return "text: " + t->text;
  if (auto* i = std::get_if<ClipPicture>(&c)) {
    return "image " + std::to_string(i->width) + "x" + std::to_string(i->height);
  }
  std::string s = "files:";
  for (const auto& p : std::get<ClipFileList>(c).paths) s += " " + p.native();
  return s;
}

TEST(ReadClipboard, TakesTheFirstKindInOrderFilesTextPicture) {
  // The PNG is 2 × 1 and the bitmap 1 × 1, so the size in the description tells which of the two
  // was read.
  const Bytes png = png_of(picture(2, 1));
  const Bytes dib = dibv5(1, 1, {10, 20, 30, 255}, 3, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000});
  Bytes damaged_png = png;
  damaged_png.resize(png.size() / 2);
  struct Case {
    const char* why;
    MemoryClipboard::Formats formats;
    std::string expected;
  };
  // Falling through differs by step. A file list that is empty or damaged, or text that is empty
  // once cut at its first NUL, passes the turn to the next kind. A damaged PNG does not: it ends
  // the read with nothing, even with a good bitmap beside it. The 100-byte bitmap is shorter than
  // its own 124-byte header.
  const Case cases[] = {
      {"files win over text", {{ClipFormat::kFileList, drop_block({"/a", "/b"})}, {ClipFormat::kText, utf16_block(u"t")}},
       "files: /a /b"},
      {"an empty file list leads to the text", {{ClipFormat::kFileList, drop_block({})}, {ClipFormat::kText, utf16_block(u"t")}},
       "text: t"},
      {"a damaged file list leads to the text", {{ClipFormat::kFileList, Bytes(8, 1)}, {ClipFormat::kText, utf16_block(u"t")}},
       "text: t"},
      {"text is cut at its first NUL", {{ClipFormat::kText, utf16_block(u"abc\0def"sv)}}, "text: abc"},
      {"text beginning with NUL falls through to the picture",
       {{ClipFormat::kText, utf16_block(u"\0abc"sv)}, {ClipFormat::kPng, png}}, "image 2x1"},
      {"empty text and nothing else", {{ClipFormat::kText, utf16_block(u"")}}, "nothing"},
      {"text wins over a picture", {{ClipFormat::kText, utf16_block(u"Привет")}, {ClipFormat::kPng, png}},
       "text: Привет"},
      {"PNG wins over the bitmap", {{ClipFormat::kPng, png}, {ClipFormat::kDibV5, dib}}, "image 2x1"},
      {"bitmap alone", {{ClipFormat::kDibV5, dib}}, "image 1x1"},
      {"a damaged PNG is not replaced by a valid bitmap", {{ClipFormat::kPng, damaged_png}, {ClipFormat::kDibV5, dib}},
       "nothing"},
      {"a 100-byte bitmap", {{ClipFormat::kDibV5, Bytes(dib.begin(), dib.begin() + 100)}}, "nothing"},
      {"nothing supported", {{ClipFormat::kPreferredDropEffect, {1, 0, 0, 0}}}, "nothing"},
      {"empty clipboard", {}, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MemoryClipboard cb;
    cb.put(c.formats);
    EXPECT_EQ(describe(read_clipboard(cb, qf::test::bitmap_decoder_here())), c.expected);
    EXPECT_FALSE(cb.is_open()) << "every step closes the clipboard";
  }
}

// The pixels that a read image decodes to.
image::Image read_pixels(const MemoryClipboard::Formats& formats) {
  MemoryClipboard cb;
  cb.put(formats);
  auto r = read_clipboard(cb, qf::test::bitmap_decoder_here());
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and the next line leaves with an empty picture.
  EXPECT_TRUE(r && r->has_value()) << describe(r);
  if (!r || !r->has_value()) return {};
  const auto& img = std::get<ClipPicture>(**r);
  auto decoded = image::decode_png(img.bytes);
  EXPECT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, img.width);
  EXPECT_EQ(decoded->height, img.height);
  return decoded ? *decoded : image::Image{};
}

TEST(ReadClipboard, BitmapAlphaAndOpaqueRules) {
  struct Case {
    const char* why;
    Bytes rgba;  // 2 × 1, what the bitmap holds
    std::uint32_t compression;
    std::array<std::uint32_t, 4> masks;
    Bytes expected;  // RGBA after reading
  };
  // Colour masks of zero beside a real alpha mask: with compression 0 the colours are still read
  // in B, G, R order, and the alpha mask alone decides whether the fourth byte counts.
  const std::array<std::uint32_t, 4> zero_colour_masks{0, 0, 0, 0xFF000000};
  // Two rules apply in turn. Without an alpha mask the fourth byte is ignored and pixels read as
  // 255. With one, alpha is kept unless it is 0 in the whole picture, which would make it
  // invisible, so it becomes 255. Alphas 0 and 0 therefore give 255 and 255, while 0 and 1 stay 0
  // and 1.
  const Case cases[] = {
      {"BI_RGB with alpha mask and zero colour masks keeps alpha", {10, 20, 30, 128, 40, 50, 60, 7}, 0,
       zero_colour_masks, {10, 20, 30, 128, 40, 50, 60, 7}},
      {"BI_RGB without alpha mask reads opaque", {10, 20, 30, 128, 40, 50, 60, 7}, 0, {0, 0, 0, 0},
       {10, 20, 30, 255, 40, 50, 60, 255}},
      {"all alpha 0 becomes opaque", {10, 20, 30, 0, 40, 50, 60, 0}, 0, zero_colour_masks,
       {10, 20, 30, 255, 40, 50, 60, 255}},
      {"one pixel with alpha 1 keeps every alpha", {10, 20, 30, 0, 40, 50, 60, 1}, 0, zero_colour_masks,
       {10, 20, 30, 0, 40, 50, 60, 1}},
      {"BI_BITFIELDS with explicit masks", {1, 2, 3, 4, 5, 6, 7, 8}, 3,
       {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto img = read_pixels({{ClipFormat::kDibV5, dibv5(2, 1, c.rgba, c.compression, c.masks)}});
    EXPECT_EQ(img.pixels, c.expected);
  }
}

TEST(ReadClipboard, APngLeavesWithItsOwnBytesOnceItsHeaderPasses) {
  // Another program's PNG, with alpha all 0 and a chunk our encoder never
  // writes: taken byte for byte, not decoded, made opaque or re-encoded.
  const Bytes foreign = qf::test::with_chunk_after(png_of(picture(3, 2, 0)), "IHDR", qf::test::png_chunk("sRGB", {0}));
  const Bytes dib = dibv5(1, 1, {10, 20, 30, 255}, 3, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000});
  // One pixel more than the cap allows, announced by the header alone.
  const std::uint32_t over_cap_height = static_cast<std::uint32_t>(image::kMaxPixelBytes / 4 / 16384 + 1);
  // Adds an IDAT chunk whose three bytes are no compressed picture. The rows built with it are
  // about the header, and no large pixel buffer is needed for the one over the cap.
  auto with_idat = [](Bytes head) {
    const Bytes idat = qf::test::png_chunk("IDAT", {1, 2, 3});
    head.insert(head.end(), idat.begin(), idat.end());
    return head;
  };
  Bytes bad_crc = with_idat(qf::test::png_head(3, 4));
  // Byte 29 is the first of the IHDR checksum: 8 signature bytes, 4 length, 4 type and 13 data
  // come before it. Width and height stay valid, so only a reader that verifies the checksum
  // refuses this PNG.
  bad_crc[29] ^= 0x01;
  struct Case {
    const char* why;
    Bytes png;
    std::string expected;
  };
  const Case cases[] = {
      {"a sound header", foreign, "image 3x2"},
      {"over the pixel cap", with_idat(qf::test::png_head(16384, over_cap_height)), "nothing"},
      {"width 0", with_idat(qf::test::png_head(0, 4)), "nothing"},
      {"a damaged IHDR", bad_crc, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MemoryClipboard cb;
    // The bitmap beside it is never read instead of a refused PNG.
    cb.put({{ClipFormat::kPng, c.png}, {ClipFormat::kDibV5, dib}});
    auto r = read_clipboard(cb, qf::test::bitmap_decoder_here());
    EXPECT_EQ(describe(r), c.expected);
    if (c.expected != "nothing") {
      // The description shows only the size; this is the check that the bytes were passed on
      // untouched.
      EXPECT_EQ(std::get<ClipPicture>(**r).bytes, c.png);
    }
  }
}

// A PNG leaves with only the chunks that decide how it looks: the local
// program's texts, times and Exif, and anything after IEND, stay here.
TEST(ReadClipboard, APngLeavesWithoutItsPrivateChunks) {
  for (const auto& c : qf::test::png_chunk_cases()) {
    SCOPED_TRACE(c.why);
    MemoryClipboard cb;
    cb.put({{ClipFormat::kPng, c.png}});
    auto r = read_clipboard(cb, qf::test::bitmap_decoder_here());
    ASSERT_TRUE(r && r->has_value()) << describe(r);
    // Compares whole byte strings, so a kept chunk that was altered or moved fails just as a
    // leftover private one does.
    EXPECT_EQ(std::get<ClipPicture>(**r).bytes, c.kept);
  }
}

TEST(ReadClipboard, ABitmapLeavesAsAFreshPngOfItsPixels) {
  // Alphas 128, 7 and 255 show that partly transparent pixels survive the trip from bitmap to PNG
  // with their colours unchanged.
  const Bytes rgba = {10, 20, 30, 128, 40, 50, 60, 7, 70, 80, 90, 255};
  MemoryClipboard cb;
  cb.put({{ClipFormat::kDibV5, dibv5(3, 1, rgba, 3, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000})}});
  auto r = read_clipboard(cb, qf::test::bitmap_decoder_here());
  ASSERT_TRUE(r && r->has_value()) << describe(r);
  const auto& img = std::get<ClipPicture>(**r);
  // The exact list matters: the new PNG may carry nothing beyond the three chunks needed to show
  // the pixels.
  EXPECT_EQ(qf::test::png_chunk_types(img.bytes), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  auto decoded = image::decode_png(img.bytes);
  ASSERT_TRUE(decoded) << decoded.error().detail();
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 1u);
  EXPECT_EQ(decoded->pixels, rgba);
}

TEST(ReadClipboard, HeldClipboardEndsTheReadAfterSixOpens) {
  struct Case {
    const char* why;
    int held_opens;
    std::string expected;
    int opens;
  };
  // The rows sit on either side of the limit. With five refusals, step 1 gets in on its sixth open
  // and finds no files, then step 2 opens once for the text: 5 + 1 + 1 = 7. With six, step 1 gives
  // up and no later step tries, which leaves 6. Both runs pause five times.
  const Case cases[] = {
      {"five failures then success", 5, "text: t", 7},  // step 1 on its sixth try, step 2 on its first
      {"six failures end the read", 6, "error: clipboard occupied", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MemoryClipboard cb;
    cb.put(text_formats(u"t"));
    cb.hold_for_opens(c.held_opens);
    EXPECT_EQ(describe(read_clipboard(cb, qf::test::bitmap_decoder_here())), c.expected);
    EXPECT_EQ(cb.open_calls(), c.opens);
    // Waits only between tries: five of 5 ms, never after the last one.
    EXPECT_EQ(cb.pauses(), std::vector<std::chrono::milliseconds>(5, 5ms));
  }
}

TEST(ReadClipboard, OccupiedInALaterStepStopsTheRead) {
  // Step 1 opens once; then the clipboard is held for the next six opens.
  struct HoldAfterFirst : MemoryClipboard {
    // Counts refused opens too, which is what makes the total below 7: one for step 1, which finds
    // no file list, and six for step 2. Each step thus has its own six tries, and running out in a
    // later one is reported as an error, not as an empty clipboard.
    int n = 0;
    bool try_open() override { return ++n == 1 ? MemoryClipboard::try_open() : false; }
  } held;
  held.put({{ClipFormat::kText, utf16_block(u"t")}});
  EXPECT_EQ(describe(read_clipboard(held, qf::test::bitmap_decoder_here())), "error: clipboard occupied");
  EXPECT_EQ(held.n, 7);
}

TEST(Concealment, MarkersInOrder) {
  // The two full values are 32-bit little-endian 0 and 1; the short one has too few bytes to be
  // read as a number.
  const Bytes zero{0, 0, 0, 0}, one{1, 0, 0, 0}, short_zero{0, 0};
  struct Case {
    const char* why;
    MemoryClipboard::Formats formats;
    bool held;
    bool concealed;
  };
  // The first two markers conceal by being present, even with no data. The history and cloud
  // markers conceal by holding 0, and either is enough: history 1 does not outweigh cloud 0. A
  // value that is too short counts as no statement. If a value marker is there but the clipboard
  // cannot be opened to read it, the answer is concealed; with no such marker, a held clipboard
  // does not matter.
  const Case cases[] = {
      {"no markers", text_formats(u"x"), false, false},
      {"excluded from monitoring", {{ClipFormat::kExcludeFromMonitor, {}}}, false, true},
      {"viewer ignore", {{ClipFormat::kViewerIgnore, {}}}, false, true},
      {"history 0", {{ClipFormat::kCanIncludeInHistory, zero}}, false, true},
      {"history 1, no cloud marker", {{ClipFormat::kCanIncludeInHistory, one}}, false, false},
      {"history too short goes on", {{ClipFormat::kCanIncludeInHistory, short_zero}}, false, false},
      {"history 1 but cloud 0", {{ClipFormat::kCanIncludeInHistory, one}, {ClipFormat::kCanUploadToCloud, zero}},
       false, true},
      {"cloud 1", {{ClipFormat::kCanUploadToCloud, one}}, false, false},
      {"cloud too short", {{ClipFormat::kCanUploadToCloud, short_zero}}, false, false},
      {"marker present but clipboard held", {{ClipFormat::kCanUploadToCloud, one}}, true, true},
      {"no value markers: held clipboard is not looked at", text_formats(u"x"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MemoryClipboard cb;
    cb.put(c.formats);
    // Set after the formats are placed, so a held row still shows which formats exist while
    // refusing to be opened.
    cb.hold(c.held);
    EXPECT_EQ(is_concealed_clipboard(cb), c.concealed);
    EXPECT_FALSE(cb.is_open());
  }
}

TEST(ContentId, FormsAndStability) {
  // A kind prefix, then the SHA-256 of the text's bytes in hex. The literal is the well-known
  // digest of "abc", so a change to the id's form cannot slip by as it could if the test computed
  // the hash.
  EXPECT_EQ(clip_content_id(ClipText{"abc"}),
            "t:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string img = clip_content_id(ClipPicture{{1, 2, 3}, 1, 1});
  EXPECT_EQ(img.substr(0, 6), "i:1x1:");
  EXPECT_EQ(img.size(), 6u + 64u);
  // The same bytes with width and height swapped must give different ids, so the size is part of
  // the id and not just the picture data.
  EXPECT_NE(clip_content_id(ClipPicture{{1, 2, 3}, 1, 3}), clip_content_id(ClipPicture{{1, 2, 3}, 3, 1}));
  EXPECT_NE(clip_content_id(ClipText{"abc"}), clip_content_id(ClipText{"abd"}));
}

TEST(ContentId, FileListFollowsTheFiles) {
  TempFolder dir;
  const auto file = dir.write("a.txt", "one");
  // The missing path stays in the list on purpose: the id must still be formed, with zeros
  // standing for that file's size and time.
  const ClipFileList list{{file, dir.path() / "gone"}};
  const std::string first = clip_content_id(list);
  EXPECT_EQ(first.size(), 64u) << "no prefix";

  // The record by hand: display path, size, last-write ms; 0|0 for a
  // missing path.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Whole milliseconds, with the rest cut off and not rounded: 12 s and 345,600,000 ns give 12345.
  const auto ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  // The "f:" is inside the hashed text, which is why the id is a bare 64-digit hash, unlike the
  // other two kinds. The 3 is the length of "one". File contents are not in the record, only path,
  // size and time.
  const std::string record = "f:" + file.native() + "|3|" + std::to_string(ms) + ";" +
                             (dir.path() / "gone").native() + "|0|0;";
  EXPECT_EQ(first, qf::crypto::sha256_hex(record));

  // Touching the file changes the id; the same state gives the same id.
  EXPECT_EQ(clip_content_id(list), first);
  // Only the time moves, while path and size stay, so this shows that the time alone is enough to
  // change the id. Five seconds is far above the millisecond step the record keeps.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_NE(clip_content_id(list), first);
}

}  // namespace
