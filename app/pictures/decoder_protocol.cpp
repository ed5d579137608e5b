#include "app/pictures/decoder_protocol.h"

#include <charconv>
#include <vector>

#include "app/image/image.h"
#include "core/json/json.h"

namespace qf::app::pictures {
namespace {

constexpr std::string_view kWorkNames[] = {"thumbnail", "pixels", "dib", "escape"};

// The figures of a job, each after its flag.
struct NumberFlag {
  std::string_view flag;
  std::uint64_t DecodeJob::*field;
};
constexpr NumberFlag kNumbers[] = {
    {"--lane-memory", &DecodeJob::lane_memory},     {"--lane-work", &DecodeJob::lane_work},
    {"--input-bytes", &DecodeJob::input_bytes},     {"--address-space", &DecodeJob::address_space},
    {"--output-bytes", &DecodeJob::output_bytes},   {"--parent", &DecodeJob::parent},
};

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

std::uint64_t rgba_bytes(const Section& s) { return std::uint64_t{s.width} * s.height * 4; }

Result<void> check_pixels(const Section& s, std::uint64_t extra, const char* what) {
  if (s.width == 0 || s.height == 0 || !image::fits_pixel_cap(s.width, s.height) || s.bytes != rgba_bytes(s) + extra) {
    return Error::corrupt(std::string("picture decoder gave ") + what + " of a wrong size");
  }
  return {};
}

}  // namespace

std::string job_line(const DecodeJob& job) {
  std::string line = "--work " + std::string(kWorkNames[static_cast<int>(job.work)]) + " --bound " +
                     std::to_string(job.thumbnail_bound);
  if (job.filtered_png) line += " --png";
  for (const NumberFlag& n : kNumbers) line += " " + std::string(n.flag) + " " + std::to_string(job.*n.field);
  return line + "\n";
}

Result<DecodeJob> parse_job_line(std::string_view line) {
  if (line.size() > kMaxJobBytes) return Error::invalid_argument("job line too long");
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
      work_given = false;
      for (std::size_t w = 0; w < std::size(kWorkNames); ++w) {
        if (value == kWorkNames[w]) {
          job.work = static_cast<DecodeWork>(w);
          work_given = true;
        }
      }
      if (!work_given) return Error::invalid_argument("unknown work " + std::string(value));
      continue;
    }
    const auto number = read_number(value);
    if (!number) return Error::invalid_argument("not a number after " + std::string(flag));
    if (flag == "--bound") {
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

Result<Verdict> parse_verdict(std::string_view text) {
  if (text.size() > kMaxVerdictBytes) return Error::corrupt("decoder verdict too long");
  auto verdict = verdict_record().parse(text);
  if (!verdict) return Error::corrupt("decoder verdict: " + verdict.error().display());
  return std::move(*verdict);
}

Result<void> check_verdict(const Verdict& verdict, const DecodeJob& job, std::uint64_t output_size) {
  if (!verdict.ok || job.work == DecodeWork::kEscape) return {};
  if (verdict.width == 0 || verdict.height == 0) return Error::corrupt("picture decoder gave no size");
  std::vector<const Section*> placed;
  for (const auto* s : {&verdict.pixels, &verdict.dib, &verdict.thumb, &verdict.png}) {
    if (!*s) continue;
    const Section& section = **s;
    if (section.offset > output_size || section.bytes > output_size - section.offset) {
      return Error::corrupt("picture decoder output cut short");
    }
    for (const Section* other : placed) {
      if (section.offset < other->offset + other->bytes && other->offset < section.offset + section.bytes) {
        return Error::corrupt("picture decoder results overlap");
      }
    }
    placed.push_back(&section);
  }
  if (!verdict.fits && !placed.empty()) return Error::corrupt("picture decoder worked past its allowance");
  // The picture whole, as pixels or as a bitmap, is the size the header
  // gave.
  auto whole = [&](const Section& s) { return s.width == verdict.width && s.height == verdict.height; };
  if (verdict.pixels) {
    if (auto ok = check_pixels(*verdict.pixels, 0, "pixels"); !ok) return ok;
    if (!whole(*verdict.pixels)) return Error::corrupt("picture decoder gave pixels of a wrong size");
  }
  if (verdict.dib) {
    if (auto ok = check_pixels(*verdict.dib, image::dibv5_bytes({0, 0}), "a bitmap"); !ok) return ok;
    if (!whole(*verdict.dib)) return Error::corrupt("picture decoder gave a bitmap of a wrong size");
  }
  if (verdict.thumb) {
    const std::uint32_t bound = std::max<std::uint32_t>(job.thumbnail_bound, 1);
    if (auto ok = check_pixels(*verdict.thumb, 0, "a thumbnail"); !ok) return ok;
    if (verdict.thumb->width > bound || verdict.thumb->height > bound) {
      return Error::corrupt("picture decoder gave a thumbnail past its bound");
    }
  }
  if (verdict.png && verdict.png->bytes > job.input_bytes) {
    return Error::corrupt("picture decoder gave a PNG longer than the picture");
  }
  if (verdict.png_as_sent && (job.work != DecodeWork::kDibV5 || !job.filtered_png || verdict.png)) {
    return Error::corrupt("picture decoder gave a PNG it was not asked for");
  }
  // A work done gives every result it was asked for.
  if (verdict.fits) {
    const bool thumb_asked =
        job.work == DecodeWork::kThumbnail || (job.work == DecodeWork::kDibV5 && job.thumbnail_bound != 0);
    const bool complete = (!thumb_asked || verdict.thumb) && (job.work != DecodeWork::kPixels || verdict.pixels) &&
                          (job.work != DecodeWork::kDibV5 || verdict.dib) &&
                          (job.work != DecodeWork::kDibV5 || !job.filtered_png || verdict.png || verdict.png_as_sent);
    if (!complete) return Error::corrupt("picture decoder left out a result");
  }
  return {};
}

}  // namespace qf::app::pictures
