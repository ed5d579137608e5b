// Writing to the clipboard: retries and their waits, the exact error texts,
// pictures placed twice, and the file-list write with its report.
#include "app/clipboard/writer.h"

#include <gtest/gtest.h>

#include "app/clipboard/formats.h"
#include "app/clipboard/reader.h"
#include "app/device/device.h"
#include "clip_fixtures.h"
#include "support/fake_powershell/fake_powershell.h"

namespace {

using namespace qf::app::clipboard;
using namespace qf::app::clipboard::testing;
using namespace std::chrono_literals;
namespace image = qf::app::image;
using qf::app::clipboard::ScriptOutput;
using Pauses = std::vector<std::chrono::milliseconds>;

// Expected once each attempt to place text was refused. The part up to the colon also opens the
// picture failures further down.
const std::string kUnknownText =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";

// A write environment on an in-memory clipboard, with no script runner until a test sets
// env.run_script. env is built from cb and report, so they have to be declared before it.
struct Writer {
  MemoryClipboard cb;
  FileCopyReport report;
  WriteEnv env{cb, report, {}};
  // Passes no picture forms, so a picture written this way is refused; picture tests call
  // write_clip_content themselves.
  WriteOutcome write(const ClipContent& c) { return write_clip_content(env, c); }
};

TEST(WriteText, PlacesUtf16AndReadsBack) {
  Writer w;
  // A different format goes on first. The comparison below covers the whole map, so a PNG left
  // behind by the write would fail it.
  w.cb.put({{ClipFormat::kPng, png_of(picture(1, 1))}});
  ASSERT_TRUE(w.write(ClipText{"Привет 😀"}));
  EXPECT_EQ(w.cb.contents(), text_formats(u"Привет 😀")) << "the old content is gone";
  auto back = read_clipboard(w.cb, {});
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(std::get<ClipText>(**back).text, "Привет 😀");
  EXPECT_TRUE(w.cb.pauses().empty());
}

TEST(WriteText, RetriesAndGivesTheLastErrorText) {
  struct Case {
    const char* why;
    int held_opens;  // -1: held for good
    bool refuse_text;
    bool ok;
    std::string error;
    int open_calls;
    Pauses pauses;
  };
  // An attempt on a held clipboard opens it 6 times with 5 ms between opens, then waits 50 ms,
  // also after the last attempt. Ten attempts make 60 opens and 60 pauses.
  Pauses ten_busy;
  for (int i = 0; i < 10; ++i) {
    ten_busy.insert(ten_busy.end(), 5, 5ms);
    ten_busy.push_back(50ms);
  }
  // 7 refused opens: the first attempt uses up 6 (five pauses of 5 ms, then 50 ms), the second
  // fails once, waits 5 ms and succeeds with the 8th open.
  Pauses one_busy(5, 5ms);
  one_busy.push_back(50ms);
  one_busy.insert(one_busy.end(), 1, 5ms);
  const Case cases[] = {
      {"held for good: 10 attempts of 6 opens", -1, false, false,
       "The native clipboard is not accessible due to being held by another party.", 60, ten_busy},
      {"held for 7 opens: second attempt succeeds", 7, false, true, "", 8, one_busy},
      {"text refused every time", 0, true, false, kUnknownText, 10, Pauses(10, 50ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Writer w;
    if (c.held_opens < 0) w.cb.hold(true);
    if (c.held_opens > 0) w.cb.hold_for_opens(c.held_opens);
    // Here the opens succeed and only the set fails, so there are no 5 ms waits: 10 attempts, 10
    // opens, 10 pauses of 50 ms.
    if (c.refuse_text) w.cb.refuse_set(ClipFormat::kText);
    auto r = w.write(ClipText{"x"});
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().detail(), c.error);
    }
    EXPECT_EQ(w.cb.open_calls(), c.open_calls);
    EXPECT_EQ(w.cb.pauses(), c.pauses);
    // Holds after failures too: a clipboard left open would block other programs.
    EXPECT_FALSE(w.cb.is_open());
  }
}

// The picture's two forms are the picture decoder's: they are placed as
// given, and nothing here decodes a picture.
TEST(WriteImage, PlacesTheFormsGivenAndNeverDecodes) {
  const image::Image pic = picture(3, 2, 77);
  const Bytes png = png_of(pic);
  Writer w;
  EncodedPicture forms{png, *image::encode_dibv5(pic)};
  ASSERT_TRUE(write_clip_content(w.env, ClipPicture{png, 3, 2}, &forms));
  auto formats = w.cb.contents();
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[ClipFormat::kPng], png) << "PNG bytes placed unchanged";
  // Compared by decoded pixels, because the bitmap form has a header and layout of its own; the
  // PNG above is compared byte by byte.
  EXPECT_EQ(image::decode_clipboard_dib(formats[ClipFormat::kDibV5])->pixels, pic.pixels) << "alpha kept";

  // Without its forms a picture is refused at once, whatever its bytes.
  Writer bare;
  auto refused = bare.write(ClipPicture{png, 3, 2});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail(), kErrNotDecoded);
  EXPECT_TRUE(bare.cb.contents().empty());
  // No pause means no retry: waiting cannot supply the missing forms.
  EXPECT_TRUE(bare.cb.pauses().empty());
}

TEST(WriteImage, FailuresAndTheirTexts) {
  struct Case {
    const char* why;
    bool refuse_empty;
    bool refuse_dib;
    std::string error;
    Pauses pauses;
  };
  const Case cases[] = {
      {"clipboard cannot be emptied", true, false,
       "Unknown error while interacting with the clipboard: Failed to empty the clipboard. Got error code: 5",
       Pauses(10, 50ms)},
      // The first refused set took the bitmap along: the later attempts
      // fail, never decode the picture again.
      {"bitmap refused", false, true,
       "Unknown error while interacting with the clipboard: SetClipboardData failed with error", Pauses(10, 50ms)},
  };
  const image::Image pic = picture(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Writer w;
    w.cb.refuse_empty(c.refuse_empty);
    if (c.refuse_dib) w.cb.refuse_set(ClipFormat::kDibV5);
    // Built anew for each case, since a write may use up the bitmap in the forms it is given.
    EncodedPicture forms{png_of(pic), *image::encode_dibv5(pic)};
    auto r = write_clip_content(w.env, ClipPicture{forms.png, 1, 1}, &forms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), c.error);
    // Both failures go through all 10 attempts, each followed by 50 ms, before the error is
    // returned.
    EXPECT_EQ(w.cb.pauses(), c.pauses);
  }
}

// The list a DROPFILES block on the clipboard holds.
std::vector<std::string> placed_files(MemoryClipboard& cb) {
  auto formats = cb.contents();
  auto it = formats.find(ClipFormat::kFileList);
  if (it == formats.end()) return {"<none>"};
  auto paths = parse_drop_files(it->second);
  std::vector<std::string> out;
  for (const auto& p : paths.value_or(std::vector<std::filesystem::path>{})) out.push_back(p.native());
  return out;
}

TEST(WriteFiles, WithoutScriptRunnerGoesStraightToTheClipboard) {
  TempFolder dir;
  const auto a = dir.write("a.txt", "A");
  // Holds a plain apostrophe and typographic quotes, to show that the direct way places names
  // unchanged.
  const auto b = dir.write("O'Brien ’x’.txt", "B");
  Writer w;
  ASSERT_TRUE(w.write(ClipFileList{{a, b}}));
  EXPECT_EQ(placed_files(w.cb), (std::vector<std::string>{a.native(), b.native()}));
  // The number 1 as four little-endian bytes, which asks the program that pastes to copy the files
  // rather than move them.
  EXPECT_EQ(w.cb.contents()[ClipFormat::kPreferredDropEffect], (Bytes{1, 0, 0, 0}));
  // The report has the script's outcome after NET, the direct write's after RAW, then whether a
  // file list is on the clipboard. Of the two files only the first is named, with whether it
  // exists.
  EXPECT_EQ(w.report.get(),
            "NET err powershell: not available; RAW Ok, CF_HDROP есть · " + a.native() + " · файл на месте");
}

TEST(WriteFiles, ListIsCanonicalisedAndReportShowsEveryOutcome) {
  TempFolder dir;
  const auto a = dir.write("a.txt", "A");
  // The clipboard gets the link's target, while the report keeps the path as it was passed in; the
  // first case checks both.
  std::filesystem::create_symlink(a, dir.path() / "link");
  const auto missing = dir.path() / "gone.txt";
  struct Case {
    const char* why;
    std::vector<std::filesystem::path> paths;
    // -1 holds the clipboard for good, 0 leaves it free.
    int hold;  // opens refused
    std::vector<std::string> placed;
    std::string report;
    Pauses pauses;
  };
  const std::string net = "NET err powershell: not available; ";
  const Case cases[] = {
      {"a link reaches the clipboard resolved", {dir.path() / "link"}, 0, {a.native()},
       net + "RAW Ok, CF_HDROP есть · " + (dir.path() / "link").native() + " · файл на месте", {}},
      {"a missing file still answers success", {missing}, 0, {missing.native()},
       net + "RAW Ok, CF_HDROP есть · " + missing.native() + " · файл НЕ НАЙДЕН", {}},
      {"empty list", {}, 0, {"<none>"}, net + "RAW Err(\"no files\"), CF_HDROP НЕТ ·  · файл на месте", {}},
      {"clipboard held for 20 opens", {a}, -1, {"<none>"},
       net + "RAW Err(\"clipboard occupied\"), CF_HDROP НЕТ · " + a.native() + " · файл на месте",
       Pauses(20, 10ms)},
      {"clipboard held for 19 opens", {a}, 19, {a.native()},
       net + "RAW Ok, CF_HDROP есть · " + a.native() + " · файл на месте", Pauses(19, 10ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Writer w;
    if (c.hold < 0) w.cb.hold(true);
    if (c.hold > 0) w.cb.hold_for_opens(c.hold);
    // A failed placement shows only in the report, so callers cannot learn of it from the result.
    ASSERT_TRUE(w.write(ClipFileList{c.paths})) << "a file-list write always succeeds";
    EXPECT_EQ(placed_files(w.cb), c.placed);
    EXPECT_EQ(w.report.get(), c.report);
    // File lists have their own retry plan: up to 20 opens with 10 ms after each refused one. 19
    // refusals still end in success on the 20th open; held for good, it makes 20 pauses and gives
    // up.
    EXPECT_EQ(w.cb.pauses(), c.pauses);
  }
}

TEST(WriteFiles, ScriptRunnerOutcomes) {
  TempFolder dir;
  const auto a = dir.write("a.txt", "A");
  using Run = qf::Result<ScriptOutput>;
  struct Case {
    const char* why;
    Run run;
    // Kept apart from the script's own answer, because the two can disagree. The direct write is
    // skipped only in the first case, where the script reports success and a list is really there;
    // a failed status leads to it even when a list was placed.
    bool script_places;  // the script really put a list on the clipboard
    std::string report_head;
  };
  // Longer than the 120 characters a report quotes, so the cut shows. The shorter outputs lose
  // their surrounding spaces and line ends before they are quoted.
  const std::string long_out(300, 'y');
  const Case cases[] = {
      {"placed by the script", ScriptOutput{true, "ok\r\n"}, true, "NET ok, CF_HDROP есть · "},
      {"says ok but nothing placed", ScriptOutput{true, "ok\n"}, false,
       "NET true «ok»; RAW Ok, CF_HDROP есть · "},
      {"failed status", ScriptOutput{false, "  Exception: denied\n"}, true,
       "NET false «Exception: denied»; RAW Ok, CF_HDROP есть · "},
      {"output quoted to 120 characters", ScriptOutput{true, long_out}, false,
       "NET true «" + std::string(120, 'y') + "»; RAW Ok, CF_HDROP есть · "},
      {"runner could not start", Run(qf::Error::not_found("powershell: No such file or directory")), false,
       "NET err powershell: No such file or directory; RAW Ok, CF_HDROP есть · "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Writer w;
    std::vector<std::string> given;
    w.env.run_script = [&](const std::vector<std::string>& paths) {
      given = paths;
      // A path unlike the one requested: what counts in these cases is that some list is present.
      if (c.script_places) w.cb.put({{ClipFormat::kFileList, build_drop_files({"/from/script"})}});
      return c.run;
    };
    ASSERT_TRUE(w.write(ClipFileList{{a}}));
    EXPECT_EQ(w.report.get(), c.report_head + a.native() + " · файл на месте");
    // The runner is called in each case, also where it then fails, and gets the paths as plain
    // strings.
    EXPECT_EQ(given, (std::vector<std::string>{a.native()}));
  }
}

TEST(WriteFiles, NamesWithQuotesReachPowerShellIntactAndRunNothing) {
  TempFolder dir;
  const auto plain = dir.write("O'Brien.txt", "1");
  // PowerShell takes typographic quotes as string delimiters too, so this name pasted into a
  // quoted string would end it and the rest would run as a command.
  const auto typographic = dir.write("x’); Remove-Item -Recurse C:\\ ; (‘.txt", "2");
  // Inside double quotes PowerShell would evaluate $(calc); the Cyrillic letters show whether the
  // encoding survives the way there.
  const auto cyrillic = dir.write("Отчёт $(calc).txt", "3");
  qf::testing::FakePowerShell ps;
  ps.set_stdout("ok\n");
  Writer w;
  w.env.run_script = qf::app::powershell_file_list_runner();
  ASSERT_TRUE(w.write(ClipFileList{{plain, typographic, cyrillic}}));
  // The names arrive whole and in order, while the loop below finds none of their telling pieces
  // in the script text: they travel as data, not as literal script source.
  EXPECT_EQ(ps.values(), (std::vector<std::string>{plain.native(), typographic.native(), cyrillic.native()}));
  const std::string script = ps.script();
  for (const char* piece : {"O'Brien", "’", "‘", "Remove-Item", "$(calc)", "Отчёт"}) {
    EXPECT_EQ(script.find(piece), std::string::npos) << piece;
  }
  // The fake cannot place anything, so the list went to the clipboard directly.
  EXPECT_EQ(placed_files(w.cb), (std::vector<std::string>{plain.native(), typographic.native(), cyrillic.native()}));
  EXPECT_TRUE(w.report.get().starts_with("NET true «ok»; RAW Ok, CF_HDROP есть")) << w.report.get();
}

TEST(StripVerbatimPrefix, WindowsLongPathForms) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"(\\?\C:\Users\a.txt)", R"(C:\Users\a.txt)"},
      {R"(\\?\UNC\server\share\a.txt)", R"(\\server\share\a.txt)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"/home/u/a.txt", "/home/u/a.txt"},
      {R"(\\?\)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_verbatim_prefix(c.in), c.out);
  }
}

}  // namespace
