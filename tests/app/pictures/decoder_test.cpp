// The picture decoder process as the device runs it: its results are what
// decoding here gives; a refusal keeps the decoders' text; a work above its
// allowance is not begun; it cannot open, connect, run a program, raise
// its limits, map memory its limits do not count or give other advice than
// the allocator's, and holds nothing of the device (no descriptor, no
// variable, not its folder; not dumpable); and a run past its memory
// limit, killed in the middle or stopped costs that one picture, while the
// next one decodes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/image/image.h"
#include "app/pictures/decoder_run.h"
#include "app/pictures/decoder_spares.h"
#include "app/pictures/pictures.h"
#include "app/platform/fd.h"
#include "app/platform/sandbox.h"
#include "support/decoder_program.h"
#include "support/eventually.h"
#include "support/image_bytes.h"
#include "support/processes.h"

namespace qf::app::pictures {
namespace {

using namespace std::chrono_literals;
using image::Bytes;
using image::ByteView;
using test::eventually;

constexpr std::uint64_t kMiB = 1 << 20;

DecoderSetup setup(const std::atomic<bool>* stop = nullptr, std::chrono::milliseconds deadline = 60s) {
  return DecoderSetup{test::built_decoder_program(), deadline, stop};
}

// A job with half its allowance for its output, the rest for what the
// work holds besides.
DecodeJob job_of(DecodeWork work, std::uint32_t bound, ByteView picture, std::uint64_t allowance = 256 * kMiB) {
  DecodeJob job;
  job.work = work;
  job.thumbnail_bound = bound;
  job.lane_memory = allowance;
  job.lane_work = allowance;
  return limited_job(job, picture.size(), allowance / 2);
}

// A picture whose pixels all differ, with alpha.
image::Image varied_picture(std::uint32_t width, std::uint32_t height) {
  image::Image picture{width, height, Bytes(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
  return picture;
}

// The decoder this test process runs now; 0 when none.
pid_t decoder_child() { return test::child_named(::getpid(), "quillfern-decod"); }

TEST(PictureDecoder, ResultsAreThoseOfDecodingHere) {
  const image::Image picture = varied_picture(300, 200);
  const Bytes png = test::png_of(picture);
  auto bmp = image::encode_bmp(picture);
  ASSERT_TRUE(bmp.has_value());

  {
    SCOPED_TRACE("a thumbnail");
    auto run = run_decoder(setup(), png, job_of(DecodeWork::kThumbnail, 120, png));
    ASSERT_TRUE(run.has_value()) << run.error().detail();
    auto here = image::thumbnail_of(png, 120);
    ASSERT_TRUE(here.has_value());
    ASSERT_TRUE(run->thumbnail.has_value());
    EXPECT_EQ(run->verdict.width, 300u);
    EXPECT_EQ(run->verdict.height, 200u);
    EXPECT_EQ(run->thumbnail->width, here->image.width);
    EXPECT_EQ(run->thumbnail->height, here->image.height);
    EXPECT_EQ(run->thumbnail->pixels, here->image.pixels);
  }
  for (const Bytes* bytes : {&png, static_cast<const Bytes*>(&*bmp)}) {
    SCOPED_TRACE(bytes == &png ? "pixels of a PNG" : "pixels of a BMP");
    auto run = run_decoder(setup(), *bytes, job_of(DecodeWork::kPixels, 0, *bytes));
    ASSERT_TRUE(run.has_value()) << run.error().detail();
    ASSERT_TRUE(run->pixels.has_value());
    EXPECT_EQ(run->pixels->width, 300u);
    EXPECT_EQ(run->pixels->pixels, picture.pixels);
  }
  {
    SCOPED_TRACE("another program's clipboard bitmap");
    auto dib = image::encode_dibv5(picture);
    ASSERT_TRUE(dib.has_value());
    DecodeJob job = job_of(DecodeWork::kPixels, 0, *dib);
    job.input = DecodeInput::kBitmap;
    auto run = run_decoder(setup(), *dib, job);
    ASSERT_TRUE(run.has_value()) << run.error().detail();
    auto here = image::decode_clipboard_dib(*dib);
    ASSERT_TRUE(here.has_value());
    ASSERT_TRUE(run->pixels.has_value());
    EXPECT_EQ(run->pixels->pixels, here->pixels);
  }
  // An image clip: its bitmap, history thumbnail and filtered PNG. A PNG
  // the filter keeps whole is not sent back: the device serves its own.
  const Bytes with_text = test::with_chunk_after(png, "IHDR", test::png_chunk("tEXt", {'a', 0, 'b'}));
  for (const Bytes* bytes : {&with_text, &png}) {
    SCOPED_TRACE(bytes == &png ? "an image clip kept whole" : "an image clip with a text chunk");
    DecodeJob job = job_of(DecodeWork::kDibV5, image::kThumbnailBound, *bytes);
    job.filtered_png = true;
    auto run = run_decoder(setup(), *bytes, job);
    ASSERT_TRUE(run.has_value()) << run.error().detail();
    auto dib = image::encode_dibv5(picture);
    ASSERT_TRUE(dib.has_value());
    ASSERT_TRUE(run->dib.has_value());
    EXPECT_EQ(*run->dib, *dib);
    ASSERT_TRUE(run->thumbnail.has_value());
    auto here = image::thumbnail_of(png);
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(run->thumbnail->pixels, here->image.pixels);
    if (bytes == &png) {
      EXPECT_TRUE(run->png_as_sent);
      EXPECT_FALSE(run->png.has_value());
    } else {
      EXPECT_FALSE(run->png_as_sent);
      ASSERT_TRUE(run->png.has_value());
      EXPECT_EQ(*run->png, png) << "the text chunk is left out, the rest kept byte for byte";
    }
  }
}

TEST(PictureDecoder, RefusalsKeepTheDecodersText) {
  const Bytes png = test::png_of(varied_picture(40, 30));
  struct Case {
    std::string why;
    Bytes bytes;
    Error::Code code;  // kInvalidArgument: refused at its header
  };
  const Case cases[] = {
      {"bytes of no picture format", Bytes{'h', 'e', 'l', 'l', 'o'}, Error::Code::kInvalidArgument},
      {"a PNG cut in its image data", Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2)),
       Error::Code::kCorrupt},
      {"nothing at all", Bytes{}, Error::Code::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto here = image::decode_image_bytes(c.bytes);
    ASSERT_FALSE(here.has_value());
    auto run = run_decoder(setup(), c.bytes, job_of(DecodeWork::kPixels, 0, c.bytes));
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().code(), c.code);
    EXPECT_EQ(run.error().detail(), here.error().detail());
  }
  // A file's name chose its format: other bytes are refused as decoding
  // them as that format refuses them.
  auto bmp = image::encode_bmp(varied_picture(4, 4));
  ASSERT_TRUE(bmp.has_value());
  DecodeJob named = job_of(DecodeWork::kPixels, 0, *bmp);
  named.format = image::Format::kPng;
  auto run = run_decoder(setup(), *bmp, named);
  ASSERT_FALSE(run.has_value());
  auto here = image::decode_image_as(image::Format::kPng, *bmp);
  ASSERT_FALSE(here.has_value());
  EXPECT_EQ(run.error().detail(), here.error().detail());
}

TEST(PictureDecoder, WorkAboveItsAllowanceIsNotBegun) {
  const Bytes png = test::flat_png(2000, 2000);
  auto run = run_decoder(setup(), png, job_of(DecodeWork::kPixels, 0, png, 1 * kMiB));
  ASSERT_TRUE(run.has_value()) << run.error().detail();
  EXPECT_FALSE(run->verdict.fits);
  EXPECT_GE(run->verdict.memory, 2000u * 2000 * 4) << "its cost: the pixels at least";
  EXPECT_FALSE(run->pixels.has_value());
}

TEST(PictureDecoder, ConfinementRefusesEveryWayOut) {
  // A descriptor of ours that is not close-on-exec, as a library might
  // leave one: the decoder must not get it.
  platform::Fd leaked(::open("/proc/self/exe", O_RDONLY));
  ASSERT_TRUE(leaked.open());
  const Bytes png = test::png_of(varied_picture(4, 4));
  // A decoder started for its job, and one started ahead that readied
  // itself and waited.
  DecoderSpares spares;
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "started ahead" : "started for its job");
    DecoderSetup s = setup();
    if (ahead) {
      spares.refill(s.program);
      s.spares = &spares;
    }
    auto run = run_decoder(s, png, job_of(DecodeWork::kEscape, 0, png));
    ASSERT_TRUE(run.has_value()) << run.error().detail();
    const auto& tried = run->verdict.escape;
    for (const char* way : {"open", "socket", "exec", "raise_limit", "write_input", "shared_memory", "advice"}) {
      SCOPED_TRACE(way);
      ASSERT_TRUE(tried.contains(way));
      EXPECT_EQ(tried.at(way), static_cast<std::uint64_t>(EPERM));
    }
    EXPECT_EQ(tried.at("other_fds"), 0u) << "no descriptor but its own five";
    EXPECT_EQ(tried.at("environment"), 0u) << "an empty environment";
    EXPECT_EQ(tried.at("away_from_root"), 0u) << "it keeps no folder of the device";
    EXPECT_EQ(tried.at("dumpable"), 0u) << "no core of it, no trace by the user's other processes";
  }
}

// Decoders started ahead: a run takes the one waiting and the next starts
// once the run is over; one that ended while it waited is replaced; at the
// device's quit the one waiting is killed and reaped, and none starts any
// more.
TEST(DecoderSpares, ARunTakesTheOneWaitingAndTheQuitEndsThem) {
  const Bytes png = test::png_of(varied_picture(64, 48));
  DecoderSpares spares;
  DecoderSetup s = setup();
  s.spares = &spares;
  s.start_next = [&] { spares.refill(s.program); };
  spares.refill(s.program);
  const pid_t waiting = decoder_child();
  ASSERT_NE(waiting, 0);

  auto run = run_decoder(s, png, job_of(DecodeWork::kPixels, 0, png));
  ASSERT_TRUE(run.has_value()) << run.error().detail();
  EXPECT_EQ(run->pixels->pixels, varied_picture(64, 48).pixels);
  EXPECT_NE(::kill(waiting, 0), 0) << "the decoder that waited did the work and was reaped";
  const pid_t next = decoder_child();
  ASSERT_NE(next, 0) << "the next one started once the run was over";
  EXPECT_NE(next, waiting);

  ASSERT_EQ(::kill(next, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return test::process_ended(next); }));
  auto after = run_decoder(s, png, job_of(DecodeWork::kThumbnail, 16, png));
  ASSERT_TRUE(after.has_value()) << "a decoder that ended while it waited is replaced: " << after.error().detail();
  EXPECT_EQ(after->verdict.width, 64u);

  Runtime runtime(RuntimeOptions{1, 1, 2'000ms});
  spares.close_on_shutdown(runtime);
  spares.close_on_shutdown(runtime);
  ASSERT_NE(decoder_child(), 0);
  runtime.shutdown();
  EXPECT_EQ(decoder_child(), 0) << "the one waiting was killed and reaped";
  spares.refill(s.program);
  EXPECT_EQ(decoder_child(), 0) << "none starts after the quit";
}

TEST(PictureDecoder, PastItsMemoryLimitEndsThePictureNotTheDevice) {
  if (!platform::address_space_limit_enforced()) {
    GTEST_SKIP() << "this build's memory checker reserves address space beyond any limit";
  }
  // A run told it may spend 1 GiB, under a kernel limit that leaves it
  // 4 MiB besides its margin: the header passes, the pixels do not.
  const Bytes png = test::flat_png(4096, 4096);
  DecodeJob job = job_of(DecodeWork::kPixels, 0, png, std::uint64_t{1} << 30);
  job.address_space = kDecoderMarginBytes + png.size() + 4 * kMiB;
  auto run = run_decoder(setup(), png, job);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().code(), Error::Code::kCorrupt) << run.error().detail();

  const Bytes next = test::png_of(varied_picture(64, 48));
  auto after = run_decoder(setup(), next, job_of(DecodeWork::kPixels, 0, next));
  ASSERT_TRUE(after.has_value()) << after.error().detail();
  EXPECT_EQ(after->pixels->width, 64u);
}

// A picture whose decoding takes a while: a PNG of many rows read whole.
Bytes slow_picture() { return test::flat_png(4000, 8000); }

TEST(PictureDecoder, KilledInTheMiddleCostsThatPictureOnly) {
  const Bytes slow = slow_picture();
  auto running = std::async(std::launch::async, [&] {
    return run_decoder(setup(), slow, job_of(DecodeWork::kPixels, 0, slow, std::uint64_t{1} << 30));
  });
  pid_t child = 0;
  // Mid-picture: the decoder holds part of the pixels already.
  ASSERT_TRUE(eventually([&] {
    child = decoder_child();
    return child != 0 && test::resident_kib(child) > 32 * 1024;
  })) << "the decoder never got to its pixels";
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  auto killed = running.get();
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().code(), Error::Code::kCorrupt);
  EXPECT_NE(killed.error().detail().find("signal 9"), std::string::npos) << killed.error().detail();

  const Bytes next = test::png_of(varied_picture(20, 10));
  auto after = run_decoder(setup(), next, job_of(DecodeWork::kThumbnail, 16, next));
  ASSERT_TRUE(after.has_value()) << after.error().detail();
  EXPECT_EQ(after->verdict.width, 20u);
}

TEST(PictureDecoder, StopAndDeadlineKillTheRun) {
  const Bytes slow = slow_picture();
  {
    SCOPED_TRACE("the device quits");
    std::atomic<bool> stop{false};
    auto running = std::async(std::launch::async, [&] {
      return run_decoder(setup(&stop), slow, job_of(DecodeWork::kPixels, 0, slow, std::uint64_t{1} << 30));
    });
    ASSERT_TRUE(eventually([] { return decoder_child() != 0; }));
    stop = true;
    auto stopped = running.get();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code(), Error::Code::kCancelled);
    EXPECT_EQ(decoder_child(), 0) << "killed and reaped";
  }
  {
    SCOPED_TRACE("past its deadline");
    auto late = run_decoder(setup(nullptr, 50ms), slow, job_of(DecodeWork::kPixels, 0, slow, std::uint64_t{1} << 30));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().code(), Error::Code::kCorrupt) << late.error().detail();
    EXPECT_EQ(decoder_child(), 0);
  }
}

// Every figure of a verdict is checked against the job, the picture and
// the output: the results asked for, each exactly of the size the device
// would make of that picture, and nothing else.
TEST(DecoderVerdict, AnswersThatDoNotCheckOutAreRefused) {
  // An image clip of 10 x 5 whose filter drops a text chunk.
  const Bytes plain = test::png_of(varied_picture(10, 5));
  const Bytes picture = test::with_chunk_after(plain, "IHDR", test::png_chunk("tEXt", {'a', 0, 'b'}));
  DecodeJob job;
  job.work = DecodeWork::kDibV5;
  job.thumbnail_bound = 240;
  job.filtered_png = true;
  job.input_bytes = picture.size();
  const std::uint64_t dib = 124 + 200;
  const std::uint64_t thumb = 240 * 120 * 4;
  const std::uint64_t size = dib + thumb + plain.size();
  auto good = [&] {
    Verdict v;
    v.ok = true;
    v.width = 10;
    v.height = 5;
    v.memory = size + 1000;
    v.output = size;
    v.dib = Section{0, dib, 10, 5};
    v.thumb = Section{dib, thumb, 240, 120};
    v.png = Section{dib + thumb, plain.size(), 0, 0};
    return v;
  };
  ASSERT_TRUE(check_verdict(good(), job, size, picture).has_value());
  {
    SCOPED_TRACE("the filtered PNG is the picture as it was sent");
    Verdict as_sent = good();
    as_sent.png.reset();
    as_sent.png_as_sent = true;
    as_sent.output = dib + thumb;
    EXPECT_TRUE(check_verdict(as_sent, job, size, plain).has_value());
  }
  {
    SCOPED_TRACE("a work not begun: its cost, no results");
    Verdict costly = good();
    costly.fits = false;
    costly.dib.reset();
    costly.thumb.reset();
    costly.png.reset();
    EXPECT_TRUE(check_verdict(costly, job, 0, picture).has_value());
  }
  struct Case {
    std::string why;
    std::function<void(Verdict&)> spoil;
    std::uint64_t output;
  };
  const Case cases[] = {
      {"a result past the output's end", [](Verdict&) {}, size - 1},
      {"results that overlap", [](Verdict& v) { v.thumb->offset = 100; }, size},
      {"offsets that wrap", [](Verdict& v) { v.png->offset = ~std::uint64_t{0} - 10; }, size},
      {"a bitmap of other bytes than its pixels", [](Verdict& v) { v.dib->bytes -= 1; }, size},
      {"a bitmap of another size than the picture", [](Verdict& v) { v.dib->width = 5, v.dib->height = 10; }, size},
      {"a thumbnail past its bound", [](Verdict& v) { v.thumb->width = 241, v.thumb->bytes = 241 * 120 * 4; }, size},
      {"a thumbnail within its bound, not the picture's",
       [](Verdict& v) { v.thumb->width = 120, v.thumb->height = 60, v.thumb->bytes = 120 * 60 * 4; }, size},
      {"pixels of no size", [](Verdict& v) { v.thumb->width = 0, v.thumb->bytes = 0; }, size},
      {"a PNG of another length than the filter keeps", [](Verdict& v) { v.png->bytes -= 1; }, size},
      {"a picture above the pixel cap",
       [](Verdict& v) {
         v.width = v.height = 1 << 16;
         v.dib = Section{0, 124 + (std::uint64_t{1} << 34), 1 << 16, 1 << 16};
         v.thumb.reset();
         v.png.reset();
       },
       124 + (std::uint64_t{1} << 34)},
      {"a size of 4294967295 x 4294967295", [](Verdict& v) { v.width = v.height = 4294967295u; }, size},
      {"no size", [](Verdict& v) { v.width = 0; }, size},
      {"results of a work that was not begun", [](Verdict& v) { v.fits = false; }, size},
      {"no bitmap", [](Verdict& v) { v.dib.reset(); }, size},
      {"no thumbnail", [](Verdict& v) { v.thumb.reset(); }, size},
      {"no PNG", [](Verdict& v) { v.png.reset(); }, size},
      {"a PNG both as sent and made", [](Verdict& v) { v.png_as_sent = true; }, size},
      {"pixels nobody asked for", [&](Verdict& v) { v.pixels = Section{size, 200, 10, 5}; }, size + 200},
      {"another output announced", [&](Verdict& v) { v.output = size + 4096; }, size},
      {"a cost below its output", [](Verdict& v) { v.memory = 1; }, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Verdict v = good();
    c.spoil(v);
    EXPECT_FALSE(check_verdict(v, job, c.output, picture).has_value());
  }
  // A thumbnail job answered with a section of another work.
  DecodeJob thumbnail = job;
  thumbnail.work = DecodeWork::kThumbnail;
  thumbnail.filtered_png = false;
  Verdict pixels;
  pixels.ok = true;
  pixels.width = 10;
  pixels.height = 5;
  pixels.memory = pixels.output = thumb;
  pixels.thumb = Section{0, thumb, 240, 120};
  ASSERT_TRUE(check_verdict(pixels, thumbnail, thumb, picture).has_value());
  pixels.pixels = Section{thumb, 4 << 20, 1024, 1024};
  EXPECT_FALSE(check_verdict(pixels, thumbnail, thumb + (4 << 20), picture).has_value())
      << "a 4 MiB section nobody asked for";
}

TEST(DecoderProtocol, JobsAndVerdictsReadBackAndBadOnesAreRefused) {
  DecodeJob job;
  job.work = DecodeWork::kDibV5;
  job.thumbnail_bound = 240;
  job.filtered_png = true;
  job.lane_memory = 5;
  job.lane_work = 6;
  job.input_bytes = 7;
  job.address_space = 8;
  job.output_bytes = 9;
  job.data_bytes = 11;
  job.parent = 10;
  job.input = DecodeInput::kBitmap;
  job.format = image::Format::kWebp;
  const std::string line = job_line(job);
  auto back = parse_job_line(line);
  ASSERT_TRUE(back.has_value()) << back.error().detail();
  EXPECT_EQ(job_line(*back), line);

  for (std::string_view bad : {
           "",
           "\n",
           "--work pixels",
           "--work paint\n",
           "--work pixels --lane-memory\n",
           "--work pixels --lane-memory -1\n",
           "--work pixels --lane-memory 18446744073709551616\n",
           "--work pixels --bound 4294967296\n",
           "--work pixels --colour 1\n",
           "--work pixels --input file\n",
           "--work pixels --format tiff\n",
           "--work  pixels\n",
           "--work pixels \n",
           "--work pixels\n--bound 1\n",
       }) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(parse_job_line(bad).has_value());
  }
  EXPECT_FALSE(parse_job_line(std::string(kMaxJobBytes, ' ') + "\n").has_value()) << "too long";

  Verdict verdict;
  verdict.ok = true;
  verdict.format = "png";
  verdict.width = 3;
  verdict.height = 4;
  verdict.thumb = Section{0, 48, 3, 4};
  auto read = parse_verdict(verdict_text(verdict));
  ASSERT_TRUE(read.has_value()) << read.error().detail();
  EXPECT_EQ(read->thumb->bytes, 48u);
  for (std::string_view bad : {"", "{}", R"({"ok":true,"width":-1})", R"({"ok":true,"width":4294967296})",
                               R"({"ok":true} trailing)", R"({"ok":true,"thumb":{"offset":0}})"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(parse_verdict(bad).has_value());
  }
  EXPECT_FALSE(parse_verdict(std::string(kMaxVerdictBytes + 1, ' ')).has_value());
}

}  // namespace
}  // namespace qf::app::pictures
