// A decoder taken over by its picture, played by a stand-in that answers as
// such a decoder would (tests/support/stub_decoder): its memory and output
// together stay within its allowance and margin, whatever it unmaps; every
// verdict that does not check out is refused and costs that picture only;
// output past its caps ends it at once; its texts reach the log and the
// caller on one line, escaped and cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "app/pictures/decoder_run.h"
#include "app/platform/sandbox.h"
#include "support/decoder_program.h"
#include "support/image_bytes.h"
#include "support/log_capture.h"

namespace qf::app::pictures {
namespace {

using namespace std::chrono_literals;
using image::Bytes;

constexpr std::uint64_t kOneMiB = 1 << 20;

Bytes script(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The default of 60 seconds is far more than a case needs, so a slow machine does not turn another
// refusal into a missed deadline. Only the case about the deadline passes a short one.
DecoderSetup stub(std::chrono::milliseconds deadline = 60s) {
  return DecoderSetup{test::stub_decoder_program(), deadline};
}

// Memory and work get the same allowance, and limited_job completes the job from the picture's
// size and the output limit. The bound of 240 goes to thumbnail jobs alone; other work gets 0.
DecodeJob job_for(DecodeWork work, const Bytes& picture, std::uint64_t allowance, std::uint64_t output) {
  DecodeJob job;
  job.work = work;
  job.thumbnail_bound = work == DecodeWork::kThumbnail ? 240 : 0;
  job.lane_memory = allowance;
  job.lane_work = allowance;
  return limited_job(job, picture.size(), output);
}

TEST(ConfinedProbe, HoldsNoMoreThanItsAllowanceAndMarginWhateverItUnmaps) {
  if (!platform::address_space_limit_enforced()) {
    GTEST_SKIP() << "this build's memory checker reserves address space beyond any limit";
  }
  struct Case {
    std::uint64_t allowance;
    std::uint64_t output;
    const char* why;
  };
  const Case cases[] = {
      {256 * kOneMiB, 192 * kOneMiB, "a large output"},
      {256 * kOneMiB, 16 * kOneMiB, "a small output"},
      {16 * kOneMiB, 12 * kOneMiB, "the small lane's allowance"},
  };
  const Bytes probe = script("probe\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The same probe runs in each case, so only the limits differ. Its findings come back as named
    // numbers in the verdict's escape map.
    auto run = run_decoder(stub(), probe, job_for(DecodeWork::kEscape, probe, c.allowance, c.output));
    ASSERT_TRUE(run.has_value()) << run.error().detail();
    const auto& held = run->verdict.escape;
    // Both keys are checked first, so that a missing one ends the test here with a plain failure
    // and not inside at().
    ASSERT_TRUE(held.contains("output") && held.contains("allocated"));
    EXPECT_EQ(held.at("output"), c.output) << "its output reaches its limit";
    // The lower bound shows that the limit is not simply too tight. With 256 MiB allowed and 192
    // MiB of output, more than 64 MiB must have been allocated; in the 16 MiB case with 12 MiB of
    // output, more than 4 MiB.
    EXPECT_GT(held.at("allocated"), c.allowance - c.output) << "it got the rest of its allowance";
    // The sum is what counts, since output and memory share one allowance. In the first case
    // output takes 192 MiB, which leaves 64 MiB and the margin for everything allocated.
    EXPECT_LE(held.at("output") + held.at("allocated"), c.allowance + kDecoderMarginBytes)
        << "output " << held.at("output") << ", allocated " << held.at("allocated");
    // The number is an errno. EPERM says the call was denied outright, where ENOMEM would only say
    // that memory had run out.
    EXPECT_EQ(held.at("shared"), static_cast<std::uint64_t>(EPERM)) << "no shared memory besides its output";
  }
}

TEST(HostileVerdicts, AreRefusedAndCostThePictureOnly) {
  // Answers to a thumbnail job (bound 240) on a 100 x 50 picture, whose
  // thumbnail is 240 x 120.
  const std::string thumb = R"("thumb":{"offset":0,"bytes":115200,"width":240,"height":120})";
  // The start of a truthful verdict, ending in a comma so that a case adds its sections and the
  // closing brace. The output of 115200 is 240 x 120 pixels of 4 bytes.
  const std::string head = R"(say {"ok":true,"format":"png","width":100,"height":50,"memory":1048576,"output":115200,)";
  struct Case {
    std::string script;
    std::chrono::milliseconds deadline;
    std::string part;  // of the error's text
    std::string why;
  };
  // Each row departs from the accepted answer in one respect. In the wrapping one,
  // 18446744073709551000 + 115200 passes 2^64 and comes out as 114584, below the 200000 bytes of
  // output, so a plain check of offset plus size would let it through. In the 4 MiB one, 115200 +
  // 4194304 is exactly the 4309504 bytes written, so the section lies within the output and is
  // refused only because the job wanted no pixels.
  const Case cases[] = {
      {"output 115200\n" + head + thumb + "}\n", 60s, "", "the answer a decoder gives: taken"},
      {"output 100000\n" + head + thumb + "}\n", 60s, "cut short", "a section past the output's end"},
      {std::string("output 200000\n") + head + R"("thumb":{"offset":18446744073709551000,"bytes":115200,"width":240,"height":120}})" +
           "\n",
       60s, "cut short", "a section whose end wraps"},
      {std::string("output 115200\n") + R"(say {"ok":true,"format":"png","width":100,"height":50,"memory":1048576,"output":230400,)" +
           thumb + R"(,"pixels":{"offset":0,"bytes":20000,"width":100,"height":50}})" + "\n",
       60s, "", "sections that overlap"},
      {std::string("output 4309504\n") + R"(say {"ok":true,"format":"png","width":100,"height":50,"memory":8388608,"output":115200,)" +
           thumb + R"(,"pixels":{"offset":115200,"bytes":4194304,"width":1024,"height":1024}})" + "\n",
       60s, "not asked for", "a 4 MiB section nobody asked for"},
      {"output 115200\n" +
           std::string(R"(say {"ok":true,"format":"png","width":4294967295,"height":4294967295,"memory":1048576,)") +
           R"("output":115200,)" + thumb + "}\n",
       60s, "pixel cap", "a picture of 4294967295 x 4294967295"},
      // Its bytes and the output as the right one's: only its sides differ.
      {"output 115200\n" + head + R"("thumb":{"offset":0,"bytes":115200,"width":120,"height":240}})" + "\n", 60s,
       "a thumbnail of a wrong size", "a thumbnail within its bound but not the picture's"},
      {"flood 0\n", 60s, "standard output past its cap", "standard output without end"},
      {"flood-errors 0\n", 60s, "standard error past its cap", "standard error without end"},
      {"hang\n", 300ms, "past its deadline", "no exit"},
      // A crash (a memory checker reports it and ends the process itself).
      {"crash\n", 60s, "picture decoder ended", "a crash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes picture = script(c.script);
    // The output limit of 8 MiB is above the largest output a script orders, 4309504 bytes, so
    // those cases are judged by their verdicts and not stopped by the limit.
    auto run = run_decoder(stub(c.deadline), picture, job_for(DecodeWork::kThumbnail, picture, 16 * kOneMiB, 8 * kOneMiB));
    // This row shows that the script and the job are good in themselves, so the other rows fail
    // for what they change. It is found by its text: whoever rewords the row must reword it here
    // too, or it falls through to the checks for a refusal.
    if (c.why == "the answer a decoder gives: taken") {
      ASSERT_TRUE(run.has_value()) << run.error().detail();
      ASSERT_TRUE(run->thumbnail.has_value());
      EXPECT_EQ(run->thumbnail->width, 240u);
      continue;
    }
    ASSERT_FALSE(run.has_value());
    // A timeout, a flood and a crash carry the same code as a false verdict: to the caller each is
    // a corrupt picture.
    EXPECT_EQ(run.error().code(), Error::Code::kCorrupt) << run.error().detail();
    EXPECT_NE(run.error().detail().find(c.part), std::string::npos) << run.error().detail();
  }
  // The next picture decodes.
  const Bytes next = test::png_of(image::Image{20, 10, Bytes(20 * 10 * 4, 0x70)});
  DecoderSetup real{test::built_decoder_program(), 60s};
  auto after = run_decoder(real, next, job_for(DecodeWork::kThumbnail, next, 16 * kOneMiB, 8 * kOneMiB));
  ASSERT_TRUE(after.has_value()) << after.error().detail();
  EXPECT_EQ(after->verdict.width, 20u);
}

TEST(HostileVerdicts, TheirTextsComeOnOneLineEscapedAndCut) {
  // The doubled backslashes put JSON escapes into the script, which therefore stays on one line.
  // Parsing the verdict turns them into a real newline and real escape characters, and those are
  // what the error text must not pass on.
  const std::string forged = "bad\\nINFO forged line \\u001b[31mred\\u001b[0m " + std::string(400, 'x');
  const Bytes picture = script(R"(say {"ok":false,"stage":"work","error":")" + forged + "\"}\n");
  // The capture has to be in place before the run, whose log lines are read at the end.
  test::LogCapture log("pictures");
  auto run = run_decoder(stub(), picture, job_for(DecodeWork::kThumbnail, picture, 16 * kOneMiB, 8 * kOneMiB));
  ASSERT_FALSE(run.has_value());
  const std::string text = run.error().detail();
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  // Control characters are spelled out and not dropped, so the log still shows what the decoder
  // sent.
  EXPECT_NE(text.find("bad\\x0aINFO forged line \\x1b[31mred"), std::string::npos) << text;
  // Three control characters, one newline and two escapes, each grow from one character to four,
  // such as \x0a. That adds 9 characters, within the 12 granted here on top of the cut.
  EXPECT_LE(text.size(), kDecoderTextChars + 4 * 3) << "cut, its escapes aside";
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qf::app::pictures
