/*
 * Turns a decode job into one line of text and back, and a decoder's verdict into JSON and back,
 * then judges a verdict against the job it answers. A job goes out through job_line and comes in
 * through parse_job_line; both work from the same name and flag tables, so the two directions
 * cannot drift apart. A verdict is written and read through one JSON record in the same way.
 * check_verdict recomputes with expected_results what the job, the picture and the stated size
 * must yield, and refuses a verdict that differs. The functions keep no state between calls beyond
 * the two records, built on first use.
 */
#include "app/pictures/decoder_protocol.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "app/image/image.h"
#include "core/json/json.h"

namespace qf::app::pictures {
namespace {

// Indexed by DecodeWork. The enum value is cast to an index to write the name, and the index found
// is cast back to read it, so the order here must follow the enum's: "dib" at 2 is kDibV5.
constexpr std::string_view kWorkNames[] = {"thumbnail", "pixels", "dib", "escape"};
// Indexed by DecodeInput, under the same rule of order.
constexpr std::string_view kInputNames[] = {"picture", "bitmap"};
// Indexed by image::Format.
constexpr std::string_view kFormatNames[] = {"any", "png", "jpeg", "gif", "webp", "bmp"};

// The index of `value` among `names`, or none.
template <std::size_t N>
std::optional<std::size_t> name_index(const std::string_view (&names)[N], std::string_view value) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == value) return i;
  }
  return std::nullopt;
}

// The figures of a job, each after its flag.
struct NumberFlag {
  // A flag with the DecodeJob member it fills. Writer and parser both walk the table, so a further
  // 64-bit figure needs one new row and no other change.
  std::string_view flag;
  std::uint64_t DecodeJob::*field;
};
constexpr NumberFlag kNumbers[] = {
    {"--lane-memory", &DecodeJob::lane_memory},     {"--lane-work", &DecodeJob::lane_work},
    {"--input-bytes", &DecodeJob::input_bytes},     {"--address-space", &DecodeJob::address_space},
    {"--output-bytes", &DecodeJob::output_bytes},   {"--data-bytes", &DecodeJob::data_bytes},
    {"--parent", &DecodeJob::parent},
};

// Takes the whole text as one unsigned decimal number or gives none. from_chars accepts neither a
// sign nor leading spaces and reports overflow as an error; the check against `end` refuses
// trailing characters, so "12x" is no number although 12 was read.
std::optional<std::uint64_t> read_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

const json::Record<Section>& section_record() {
  static const json::Record<Section> record("Section", {
      json::field<&Section::offset>("offset"),
      json::field<&Section::bytes>("bytes"),
      json::field<&Section::width>("width").with_default().omit_when_empty(),
      json::field<&Section::height>("height").with_default().omit_when_empty(),
  });
  return record;
}

// `ok` alone has neither a default nor leave to be omitted. `fits` starts out true in Verdict, so
// unlike the other flags it is not left out when false: a missing one could read back as true. A
// name given twice in `escape` fails the parse instead of one errno hiding the other.
const json::Record<Verdict>& verdict_record() {
  static const json::Record<Verdict> record("Verdict", {
      json::field<&Verdict::ok>("ok"),
      json::field<&Verdict::error>("error").with_default().omit_when_empty(),
      json::field<&Verdict::stage>("stage").with_default().omit_when_empty(),
      json::field<&Verdict::format>("format").with_default().omit_when_empty(),
      json::field<&Verdict::width>("width").with_default().omit_when_empty(),
      json::field<&Verdict::height>("height").with_default().omit_when_empty(),
      json::field<&Verdict::memory>("memory").with_default().omit_when_empty(),
      json::field<&Verdict::work>("work").with_default().omit_when_empty(),
      json::field<&Verdict::output>("output").with_default().omit_when_empty(),
      json::field<&Verdict::fits>("fits").with_default(),
      json::field<&Verdict::iccp_too_large>("iccp_too_large").with_default().omit_when_empty(),
      json::field<&Verdict::pixels>("pixels", json::optional_of(section_record().codec())).omit_when_empty(),
      json::field<&Verdict::dib>("dib", json::optional_of(section_record().codec())).omit_when_empty(),
      json::field<&Verdict::thumb>("thumb", json::optional_of(section_record().codec())).omit_when_empty(),
      json::field<&Verdict::png>("png", json::optional_of(section_record().codec())).omit_when_empty(),
      json::field<&Verdict::png_as_sent>("png_as_sent").with_default().omit_when_empty(),
      json::field<&Verdict::escape>("escape",
                                    json::map_of(json::default_codec<std::uint64_t>(), json::Duplicates::kFail))
          .with_default()
          .omit_when_empty(),
  });
  return record;
}

}  // namespace

// Only the three limits come from the job; the descriptors are constants.
platform::SandboxRules decoder_sandbox_rules(const DecodeJob& job) {
  platform::SandboxRules rules;
  rules.input_fd = 0;
  rules.output_fds = {1, 2};
  rules.resizable_fd = kOutputFd;
  rules.address_space_bytes = job.address_space;
  rules.data_bytes = job.data_bytes;
  rules.file_bytes = job.output_bytes;
  return rules;
}

// Gives, for example, "--work dib --input picture --format png --bound 256 --png --lane-memory
// ...". Words are parted by exactly one space, which parse_job_line insists on, and `--png` is the
// one flag without a value.
std::string job_line(const DecodeJob& job) {
  std::string line = "--work " + std::string(kWorkNames[static_cast<int>(job.work)]) + " --input " +
                     std::string(kInputNames[static_cast<int>(job.input)]) + " --format " +
                     std::string(kFormatNames[static_cast<int>(job.format)]) + " --bound " +
                     std::to_string(job.thumbnail_bound);
  if (job.filtered_png) line += " --png";
  for (const NumberFlag& n : kNumbers) line += " " + std::string(n.flag) + " " + std::to_string(job.*n.field);
  return line + "\n";
}

// Flags may come in any order, and a repeated one takes its last value. Only `--work` is required;
// another flag left out keeps DecodeJob's default.
Result<DecodeJob> parse_job_line(std::string_view line) {
  if (line.size() > kMaxJobBytes) return Error::invalid_argument("job line too long");
  // The newline marks the line as complete: a job cut off on its way lacks it and is refused, not
  // read as a shorter job.
  if (line.empty() || line.back() != '\n') return Error::invalid_argument("no job line");
  line.remove_suffix(1);
  // Words parted by single spaces: an empty word is a fault.
  std::vector<std::string_view> args;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    if (word.empty()) return Error::invalid_argument("empty word in the job line");
    args.push_back(word);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
    // A space was just removed, so nothing left means the line ended in a space. Without this test
    // the loop would stop there and accept it.
    if (line.empty()) return Error::invalid_argument("empty word in the job line");
  }
  DecodeJob job;
  bool work_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--png") {
      job.filtered_png = true;
      continue;
    }
    if (i + 1 >= args.size()) return Error::invalid_argument("no value after " + std::string(flag));
    const std::string_view value = args[++i];
    if (flag == "--work") {
      const auto work = name_index(kWorkNames, value);
      if (!work) return Error::invalid_argument("unknown work " + std::string(value));
      job.work = static_cast<DecodeWork>(*work);
      work_given = true;
      continue;
    }
    if (flag == "--input") {
      const auto input = name_index(kInputNames, value);
      if (!input) return Error::invalid_argument("unknown input " + std::string(value));
      job.input = static_cast<DecodeInput>(*input);
      continue;
    }
    if (flag == "--format") {
      const auto format = name_index(kFormatNames, value);
      if (!format) return Error::invalid_argument("unknown format " + std::string(value));
      job.format = static_cast<image::Format>(*format);
      continue;
    }
    // Every flag still unmatched here takes a number, so the value is read before the flag is
    // looked up: an unknown flag with a word after it is reported as "not a number".
    const auto number = read_number(value);
    if (!number) return Error::invalid_argument("not a number after " + std::string(flag));
    if (flag == "--bound") {
      // The bound is held in 32 bits: 4294967295 passes, while 4294967296 would become 0 in the
      // cast, which means no thumbnail.
      if (*number > UINT32_MAX) return Error::invalid_argument("bound out of range");
      job.thumbnail_bound = static_cast<std::uint32_t>(*number);
      continue;
    }
    bool known = false;
    for (const NumberFlag& n : kNumbers) {
      if (flag == n.flag) {
        job.*n.field = *number;
        known = true;
      }
    }
    if (!known) return Error::invalid_argument("unknown flag " + std::string(flag));
  }
  if (!work_given) return Error::invalid_argument("no work given");
  return job;
}

std::string verdict_text(const Verdict& verdict) { return verdict_record().to_compact(verdict); }

// A pipe may take only part of the text, so what was written is dropped from the front and the
// rest tried again. An interrupted write took nothing and is simply repeated.
bool write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<Verdict> parse_verdict(std::string_view text) {
  // The length is tested first, so an oversized text is never handed to the JSON parser.
  if (text.size() > kMaxVerdictBytes) return Error::corrupt("decoder verdict too long");
  auto verdict = verdict_record().parse(text);
  if (!verdict) return Error::corrupt("decoder verdict: " + verdict.error().display());
  return std::move(*verdict);
}

ExpectedResults expected_results(const DecodeJob& job, image::ImageSize size, bool iccp_too_large,
                                 image::ByteView picture) {
  ExpectedResults out;
  // Lays results end to end: each starts where the total stands and then adds its own length. With
  // a bitmap placed first, the thumbnail's offset is the bitmap's byte count, and the final total
  // is the output size.
  auto place = [&out](std::uint64_t bytes, image::ImageSize pixels) {
    Section s{out.output, bytes, pixels.width, pixels.height};
    out.output += bytes;
    return s;
  };
  const image::ImageSize thumb =
      job.thumbnail_bound == 0 ? image::ImageSize{} : image::thumbnail_size(size.width, size.height, job.thumbnail_bound);
  // Widened to 64 bits before multiplying: 65536 × 65536 in 32 bits would wrap to 0. A 4000 × 3000
  // picture gives 48,000,000 bytes.
  const auto rgba = [](image::ImageSize s) { return std::uint64_t{s.width} * s.height * 4; };
  switch (job.work) {
    case DecodeWork::kThumbnail:
      if (job.thumbnail_bound != 0) out.thumb = place(rgba(thumb), thumb);
      break;
    case DecodeWork::kPixels: out.pixels = place(rgba(size), size); break;
    case DecodeWork::kDibV5: {
      out.dib = place(image::dibv5_bytes(size), size);
      if (job.thumbnail_bound != 0) out.thumb = place(rgba(thumb), thumb);
      if (job.filtered_png) {
        // A colour profile that inflates too far is counted as dropped. When the filtered length
        // equals the picture's own, nothing was removed, so no section is placed and the output
        // does not grow.
        const std::size_t filtered = image::filtered_png_size(picture, !iccp_too_large);
        out.png_as_sent = filtered == picture.size();
        if (!out.png_as_sent) out.png = place(filtered, {});
      }
      break;
    }
    case DecodeWork::kEscape: break;
  }
  return out;
}

Result<void> check_verdict(const Verdict& verdict, const DecodeJob& job, std::uint64_t output_size,
                           image::ByteView picture) {
  // A failed run has no results to compare, and an escape test decodes no picture, so neither is
  // held to the size rules below.
  if (!verdict.ok || job.work == DecodeWork::kEscape) return {};
  if (verdict.width == 0 || verdict.height == 0) return Error::corrupt("picture decoder gave no size");
  if (!image::fits_pixel_cap(verdict.width, verdict.height)) {
    return Error::corrupt("picture decoder gave a size past the pixel cap");
  }
  // The size used is the one the verdict states, which is why zero and the pixel cap are tested
  // before anything is computed from it.
  const ExpectedResults expected =
      expected_results(job, {verdict.width, verdict.height}, verdict.iccp_too_large, picture);
  if (verdict.output != expected.output) return Error::corrupt("picture decoder announced another output");
  // The stated memory counts the output too, so it can never be the smaller of the two.
  if (verdict.memory < expected.output) return Error::corrupt("picture decoder gave a cost below its output");
  std::vector<const Section*> placed;
  for (const auto* s : {&verdict.pixels, &verdict.dib, &verdict.thumb, &verdict.png}) {
    if (!*s) continue;
    const Section& section = **s;
    // Subtracts instead of adding, because offset + bytes could wrap past 64 bits and look small.
    // With an output of 1000, offset 900 and 200 bytes, 200 > 100 is refused. The first test keeps
    // the subtraction from going below zero.
    if (section.offset > output_size || section.bytes > output_size - section.offset) {
      return Error::corrupt("picture decoder output cut short");
    }
    for (const Section* other : placed) {
      // Ranges are half-open, so 0 to 100 and 100 to 150 only touch and pass. The sums cannot
      // wrap: both sections have already been found to lie inside the output.
      if (section.offset < other->offset + other->bytes && other->offset < section.offset + section.bytes) {
        return Error::corrupt("picture decoder results overlap");
      }
    }
    placed.push_back(&section);
  }
  // Work that was not begun may carry its cost but no result. It returns here because the
  // comparison below would report every expected result as left out.
  if (!verdict.fits) {
    if (!placed.empty() || verdict.png_as_sent) return Error::corrupt("picture decoder worked past its allowance");
    return {};
  }
  // The work done gives exactly the results asked for, each of its size.
  auto same = [](const std::optional<Section>& got, const std::optional<Section>& want) {
    // Offsets are not compared: the decoder may place its results in another order, as long as
    // they lie inside the output and apart.
    if (got.has_value() != want.has_value()) return false;
    return !got || (got->bytes == want->bytes && got->width == want->width && got->height == want->height);
  };
  struct Asked {
    const std::optional<Section>& got;
    const std::optional<Section>& want;
    const char* what;
  };
  for (const Asked& r : {Asked{verdict.pixels, expected.pixels, "pixels"}, Asked{verdict.dib, expected.dib, "a bitmap"},
                         Asked{verdict.thumb, expected.thumb, "a thumbnail"}, Asked{verdict.png, expected.png, "a PNG"}}) {
    // Missing and unasked results are told apart first, so a mismatch found by `same` can only be
    // one of length, width or height.
    if (!r.got && r.want) return Error::corrupt("picture decoder left out a result");
    if (r.got && !r.want) return Error::corrupt(std::string("picture decoder gave ") + r.what + " it was not asked for");
    if (!same(r.got, r.want)) return Error::corrupt(std::string("picture decoder gave ") + r.what + " of a wrong size");
  }
  if (verdict.png_as_sent != expected.png_as_sent) return Error::corrupt("picture decoder gave a PNG it was not asked for");
  return {};
}

}  // namespace qf::app::pictures
