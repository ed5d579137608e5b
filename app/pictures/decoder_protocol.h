// Internal to app/pictures: what the device asks of one run of the picture
// decoder, and what that run answers. Both sides use these.
//
// The job is one line on the decoder's standard input, which the device
// writes and then closes: a decoder may be started before its picture is
// there, and waits for its job (the decoder reads it before it confines
// itself; an input closed without a line is no job, and it ends quietly).
// The picture's bytes are its descriptor 3, a sealed memfd it maps
// read-only; its results go into its descriptor 4, an empty memfd it sizes
// and maps, at most the job's output_bytes. Its answer, the verdict, is one
// JSON object on its standard output: the picture's format and size from
// the libraries' own header reading, what the work costs and how much
// output it writes, whether that fits the run's allowance, and where in the
// output each result lies. The device reads the verdict as it reads
// anything another device sent: strictly, every figure checked against the
// job, the picture and the output's real size (check_verdict).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/image/image.h"
#include "app/platform/sandbox.h"
#include "core/result.h"

namespace qf::app::pictures {

// The descriptors the decoder finds its picture and its output at.
inline constexpr int kInputFd = 3;
inline constexpr int kOutputFd = 4;

// The most the verdict may take on standard output; a longer one is
// refused.
inline constexpr std::size_t kMaxVerdictBytes = 64 << 10;

enum class DecodeWork {
  kThumbnail,  // a thumbnail (RGBA) and the picture's size
  kPixels,     // the picture whole, RGBA
  kDibV5,      // a PNG's bitmap (DIBV5), with its thumbnail and filtered PNG when asked
  kEscape,     // a test of the confinement: tries to open, connect and run
};

// What the input's bytes are.
enum class DecodeInput {
  kPicture,  // a picture file's bytes, of the format their leading bytes (or `format`) name
  kBitmap,   // a bitmap block as another program put it on the clipboard (a DIB, its alpha rule applied)
};

struct DecodeJob {
  DecodeWork work = DecodeWork::kThumbnail;
  DecodeInput input = DecodeInput::kPicture;
  // kPicture: the format the file's name gives, which the bytes must then
  // be (decoded as that format, as image::decode_image_as does); kUnknown:
  // the format their leading bytes name.
  image::Format format = image::Format::kUnknown;
  // kThumbnail: the thumbnail's bound; kDibV5: the history thumbnail's,
  // 0 for none.
  std::uint32_t thumbnail_bound = 0;
  // kDibV5: also the PNG with only the chunks that decide how it looks.
  bool filtered_png = false;
  // What the run may spend: memory it allocates (its output included)
  // and bytes of pixels its decoding walks. A work costing more is not
  // begun: the verdict says so (fits false) with the cost.
  std::uint64_t lane_memory = 0;
  std::uint64_t lane_work = 0;
  // The picture's size in bytes (the input memfd's).
  std::uint64_t input_bytes = 0;
  // The kernel limits the decoder sets on itself (see limited_job): its
  // address space; the size its output may reach (the output is part of
  // the allowance, so a work whose output is larger, or whose memory
  // besides its output is more than the rest, is not begun); and what it
  // may allocate of its own besides.
  std::uint64_t address_space = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t data_bytes = 0;
  // The process that started it: it ends when that one does.
  std::uint64_t parent = 0;
};

// The confinement a decoder enters for `job` (app/platform/sandbox.h): the
// job's kernel limits, its descriptors as this protocol gives them (the
// job on standard input, the verdict and its texts on standard output and
// error, the output resizable and the only one it may map shared). The
// filter depends on the descriptors alone: one prepared from a job not
// yet there serves any job.
platform::SandboxRules decoder_sandbox_rules(const DecodeJob& job);

// The most a job line may take on the decoder's standard input.
inline constexpr std::size_t kMaxJobBytes = 1024;

// The job as its line ("--work dib --bound 0 ...", ended by a newline),
// and back. A line that does not read as a job is an error naming the
// fault.
std::string job_line(const DecodeJob& job);
Result<DecodeJob> parse_job_line(std::string_view line);

// One result in the output: its place, its length and, for pixels, their
// width and height.
struct Section {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Verdict {
  bool ok = false;
  // ok false: why, in the words the decoders use ("bad PNG: ..." is the
  // caller's to add), and whether the header was refused already ("header")
  // or the work ("work").
  std::string error;
  std::string stage;
  std::string format;  // "png", "jpeg", "gif", "webp", "bmp"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t memory = 0;
  std::uint64_t work = 0;
  // The bytes of output the work writes: the results' sizes together.
  std::uint64_t output = 0;
  // False: the work costs more than the run's allowance and was not begun.
  bool fits = true;
  // A PNG whose colour profile inflates past the decoders' limit: left out
  // of the filtered PNG.
  bool iccp_too_large = false;
  std::optional<Section> pixels;
  std::optional<Section> dib;
  std::optional<Section> thumb;
  std::optional<Section> png;
  // kDibV5 with the filtered PNG asked: the filter keeps the picture as it
  // was sent, which is then that PNG (no png section).
  bool png_as_sent = false;
  // kEscape: each attempt and the errno it met (0: it worked).
  std::map<std::string, std::uint64_t> escape;
};

std::string verdict_text(const Verdict& verdict);
// Writes the whole text on `fd` (the decoder's standard output or error);
// false when the pipe took no more.
bool write_whole(int fd, std::string_view text);
// Strict: a text that is not one verdict object, or whose figures do not
// fit their types, is an error.
Result<Verdict> parse_verdict(std::string_view text);

// The results a work gives, each of the size it must have, from the
// picture's size, the job and the picture's bytes: pixels and bitmaps
// width × height × 4 bytes (a bitmap its header besides), a thumbnail of
// exactly image::thumbnail_size() of the picture within the job's bound,
// and a filtered PNG exactly as long as the chunks the filter keeps (none
// when it keeps the picture whole, which is then the PNG as it was sent).
struct ExpectedResults {
  std::optional<Section> pixels;
  std::optional<Section> dib;
  std::optional<Section> thumb;
  std::optional<Section> png;  // offset and size only
  bool png_as_sent = false;
  std::uint64_t output = 0;  // their sizes together
};
ExpectedResults expected_results(const DecodeJob& job, image::ImageSize size, bool iccp_too_large,
                                 image::ByteView picture);

// The checks of a verdict against the job it answers, the picture and the
// output's real size: the picture's size within the pixel cap; the output
// it announces the one its results take; when the work was done, exactly
// the results the job asked for (expected_results), none besides, each
// inside the output and apart from the others. An error names the first
// fault.
Result<void> check_verdict(const Verdict& verdict, const DecodeJob& job, std::uint64_t output_size,
                           image::ByteView picture);

}  // namespace qf::app::pictures
