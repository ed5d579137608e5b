/*
 * Builds the start-up record and ends the process when that fails. load_app_context_or_exit() runs
 * the build through build_on_context_thread(), which brings back either the finished AppContext or
 * an error text from a thread whose stack size is set here. On that thread build_app_context()
 * fills in the defaults, asks for the window icon, parses the version text and copies its numbers
 * into the version block. An icon that fails to load is logged and left out, whereas a bad version
 * throws, is caught on the thread and becomes the error text.
 */
#include "app/manifest/manifest.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "core/log/log.h"

namespace qf::app::manifest {
namespace {

spdlog::logger& lg() { return qf::log::get("manifest"); }

constexpr std::size_t kContextStackBytes = 8u << 20;

bool parse_number(std::string_view s, std::uint64_t& out) {
  // A lone "0" passes, "01" does not.
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: with out at 1844674407370955161 a further 5
    // gives exactly UINT64_MAX and is accepted, a 6 is refused. After a failure out may hold the
    // digits read so far.
    if (out > (UINT64_MAX - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

bool valid_label(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // The "<=" allows one more pass after a closing dot, where the empty run is found: "rc." fails
  // just as ".rc" and "a..b" do.
  while (start <= s.size()) {
    auto end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    if (end == start) return false;
    for (char c : s.substr(start, end - start)) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The build part is cut off first because it may contain "-": "1.2.3+a-b" has build "a-b" and no
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_label(v.build)) return fail(Error::invalid_argument("bad build part in version " + std::string(text)));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_label(v.pre)) return fail(Error::invalid_argument("bad pre-release in version " + std::string(text)));
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto end = core.find('.', start);
    if (i == 2) end = core.size();
    if (end == std::string_view::npos || !parse_number(core.substr(start, end - start), *parts[i])) {
      return fail(Error::invalid_argument("bad version " + std::string(text)));
    }
    start = end + 1;
  }
  return v;
}

int icon_side(int metric) { return metric > 0 ? metric : 32; }

std::vector<std::uint8_t> icon_pixels_to_rgba(std::vector<std::uint8_t> bgra, std::span<const std::uint8_t> mask) {
  const std::size_t pixels = bgra.size() / 4;
  bool all_transparent = true;
  // One non-zero alpha byte is enough to trust the alpha channel and stop the scan.
  for (std::size_t i = 0; i < pixels && all_transparent; ++i) all_transparent = bgra[i * 4 + 3] == 0;
  if (all_transparent) {
    // Icons without an alpha channel keep their shape in the mask.
    std::size_t n = std::min(pixels, mask.size() / 4);
    // Pixels beyond the end of a short mask keep alpha 0.
    for (std::size_t i = 0; i < n; ++i) bgra[i * 4 + 3] = mask[i * 4] == 0 ? 255 : 0;
  }
  // Swaps blue and red, leaving green and alpha in place: 10,20,30,255 becomes 30,20,10,255.
  for (std::size_t i = 0; i < pixels; ++i) std::swap(bgra[i * 4], bgra[i * 4 + 2]);
  return bgra;
}

std::optional<RgbaImage> load_default_window_icon(const IconSource& source, int metric_width, int metric_height) {
  const int width = icon_side(metric_width);
  const int height = icon_side(metric_height);
  auto fail_with = [](const std::string& why) -> std::optional<RgbaImage> {
    lg().warn("failed to load the default window icon from the application icon resource: {}", why);
    return std::nullopt;
  };
  // Calling an empty std::function would throw, so a source that is absent is handled first.
  if (!source) return fail_with("this build carries no icon resource");
  auto bitmaps = source(width, height);
  if (!bitmaps) return fail_with(bitmaps.error().detail());
  if (bitmaps->color.empty()) return fail_with("monochrome icons are not supported");
  const std::size_t want = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  // A short colour bitmap is a partial copy: report the rows that arrived.
  if (bitmaps->color.size() < want) {
    // Whole rows only: at 32 by 32 a row is 128 bytes, so 4000 of the 4096 bytes count as 31 scan
    // lines.
    return fail_with("GetDIBits copied " + std::to_string(bitmaps->color.size() / (static_cast<std::size_t>(width) * 4)) +
                     " of " + std::to_string(height) + " scan lines");
  }
  // Drops surplus bytes, so that rgba holds exactly width * height * 4.
  bitmaps->color.resize(want);
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.rgba = icon_pixels_to_rgba(std::move(bitmaps->color), bitmaps->mask);
  return out;
}

AppContext build_app_context(AssetTable assets, const IconSource& icons) {
  AppContext ctx;
  ctx.config.windows.push_back(WindowDefinition{});
  ctx.assets = assets;
  // No system metric on this desktop: the large-icon size is the fallback.
  ctx.default_window_icon = load_default_window_icon(icons, 0, 0);
  auto version = parse_version(ctx.config.version_text);
  if (!version) throw std::logic_error(version.error().detail());
  ctx.package.version = *version;
  // Checked before the casts below, which would silently turn 65536 into 0.
  if (version->major > UINT16_MAX || version->minor > UINT16_MAX || version->patch > UINT16_MAX) {
    throw std::logic_error("version does not fit the numeric version block");
  }
  // "0.14.3" becomes 0, 14, 3, 0; pre-release and build parts have no place in the block.
  ctx.config.version_resource.numeric_version = {static_cast<std::uint16_t>(version->major),
                                                 static_cast<std::uint16_t>(version->minor),
                                                 static_cast<std::uint16_t>(version->patch), 0};
  ctx.permissions = build_permission_table();
  return ctx;
}

AppContext load_app_context(AssetTable assets, const IconSource& icons) { return build_app_context(assets, icons); }

Result<AppContext> build_on_context_thread(std::function<AppContext()> build) {
  struct Job {
    std::function<AppContext()> build;
    std::optional<AppContext> result;
    std::string error;
  } job{std::move(build), std::nullopt, {}};

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(Error::internal("unable to create thread with 8MiB stack"));
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          auto* j = static_cast<Job*>(arg);
          // Nothing may leave the thread as an exception.
          try {
            j->result = j->build();
          } catch (const std::exception& e) {
            j->error = e.what();
          } catch (...) {
            j->error = "unknown failure";
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  // Covers a refused stack size as well as a failed create. load_app_context_or_exit() compares
  // this text literally, so both must change together.
  if (rc != 0) return fail(Error::internal("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  // No result means that build threw; an exception with an empty text still gets a message.
  if (!job.result) return fail(Error::internal(job.error.empty() ? "unknown failure" : job.error));
  return std::move(*job.result);
}

AppContext load_app_context_or_exit(AssetTable assets, const IconSource& icons) {
  // Capturing by reference is fine here because the call returns only after the thread has been
  // joined.
  auto ctx = build_on_context_thread([&] { return load_app_context(assets, icons); });
  if (!ctx) {
    const auto& why = ctx.error().detail();
    if (why == "unable to create thread with 8MiB stack") {
      std::fprintf(stderr, "%s\n", why.c_str());
    } else {
      std::fprintf(stderr, "the generated application context failed during creation: %s\n", why.c_str());
    }
    // _Exit skips exit handlers and static destructors and need not flush streams, so the message
    // is flushed by hand.
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*ctx);
}

}  // namespace qf::app::manifest
