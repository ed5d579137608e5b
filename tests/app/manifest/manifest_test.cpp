/*
 * Checks the application's built-in description: version parsing, icon conversion, the assembled
 * context with its window, policy and permissions, and how failures while building it are
 * reported. Icons come through an IconSource function, so the tests can supply pixels or errors of
 * their own. build_app_context() assembles the record, build_on_context_thread() runs such a
 * builder and turns an exception into an error result, and load_app_context_or_exit() ends the
 * process when building fails.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include "app/manifest/manifest.h"

namespace qf::app::manifest {
namespace {

// Exactly three numbers without leading zeros, then optional pre-release and build parts that may
// not be empty. 18446744073709551615 is the largest 64-bit value and parses; one more is refused
// instead of wrapping to 0.
TEST(Manifest, VersionTexts) {
  struct Case {
    std::string text;
    bool ok;
    Version want;
  };
  const Case cases[] = {
      {"0.14.3", true, {0, 14, 3, "", ""}},
      {"1.2.3-beta.1", true, {1, 2, 3, "beta.1", ""}},
      {"1.2.3+build.7", true, {1, 2, 3, "", "build.7"}},
      {"1.2.3-rc-1+exp.sha.5114f85", true, {1, 2, 3, "rc-1", "exp.sha.5114f85"}},
      {"18446744073709551615.0.0", true, {UINT64_MAX, 0, 0, "", ""}},
      {"18446744073709551616.0.0", false, {}},
      {"", false, {}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"01.2.3", false, {}},
      {"1..3", false, {}},
      {"1.2.x", false, {}},
      {" 1.2.3", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3+", false, {}},
      {"1.2.3-a..b", false, {}},
      {"1.2.3-be_ta", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_version(c.text);
    // An assertion, because *v below may be read only when parsing succeeded.
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    }
  }
}

// Pixels as the system hands them out: blue, green, red, alpha.
std::vector<std::uint8_t> bgra(std::initializer_list<std::array<std::uint8_t, 4>> px) {
  std::vector<std::uint8_t> out;
  for (const auto& p : px) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Blue and red swap places in the result. A single non-zero alpha makes the image's own alpha
// values count; with none, the first byte of each four-byte mask pixel decides, and 0 means
// opaque. So {0, 9, 9, 9} gives alpha 255 and {1, 0, 0, 0} gives 0.
TEST(Manifest, IconPixels) {
  struct Case {
    std::string why;
    std::vector<std::uint8_t> color;
    std::vector<std::uint8_t> mask;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {"alpha present: kept, mask never consulted",
       bgra({{1, 2, 3, 0}, {4, 5, 6, 128}}), bgra({{0, 0, 0, 0}, {0, 0, 0, 0}}),
       bgra({{3, 2, 1, 0}, {6, 5, 4, 128}})},
      {"no alpha: opaque where the mask is 0, clear elsewhere",
       bgra({{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}}), bgra({{0, 9, 9, 9}, {255, 0, 0, 0}, {1, 0, 0, 0}}),
       bgra({{3, 2, 1, 255}, {6, 5, 4, 0}, {9, 8, 7, 0}})},
      {"short mask: only the pixels it covers",
       bgra({{1, 2, 3, 0}, {4, 5, 6, 0}}), bgra({{0, 0, 0, 0}}),
       bgra({{3, 2, 1, 255}, {6, 5, 4, 0}})},
      {"no mask at all", bgra({{1, 2, 3, 0}}), {}, bgra({{3, 2, 1, 0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(icon_pixels_to_rgba(c.color, c.mask), c.want);
  }
}

TEST(Manifest, DefaultWindowIcon) {
  int asked_w = 0, asked_h = 0;
  IconSource source = [&](int w, int h) -> Result<IconBitmaps> {
    asked_w = w;
    asked_h = h;
    IconBitmaps b{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4), 0),
                  std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4), 0)};
    b.color[0] = 10;  // blue of the first pixel
    return b;
  };
  // Sizes of zero or below fall back to 32, and the source is asked for that size.
  auto icon = load_default_window_icon(source, 0, -5);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(asked_w, 32);
  EXPECT_EQ(asked_h, 32);
  EXPECT_EQ(icon->width, 32);
  EXPECT_EQ(icon->height, 32);
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(icon->rgba[2], 10);   // moved to the blue slot of RGBA
  EXPECT_EQ(icon->rgba[3], 255);  // mask 0: opaque
  EXPECT_TRUE(load_default_window_icon(source, 48, 16).has_value());
  EXPECT_EQ(asked_w, 48);
  EXPECT_EQ(asked_h, 16);

  struct Failing {
    std::string why;
    IconSource source;
  };
  // An empty source, an error, a bitmap without colour data and a colour buffer that is too small
  // all have to fail. At 32 x 32 the last one delivers 32 * 4 * 31 = 3968 bytes, one row less than
  // 4096.
  const Failing failing[] = {
      {"no icon resource", {}},
      {"system failure", [](int, int) -> Result<IconBitmaps> { return fail(Error::io("resource not found")); }},
      {"monochrome", [](int w, int h) -> Result<IconBitmaps> { return IconBitmaps{w, h, {}, {1, 2, 3, 4}}; }},
      {"partial copy",
       [](int w, int h) -> Result<IconBitmaps> {
         return IconBitmaps{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * 4 * (h - 1))), {}};
       }},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.why);
    EXPECT_FALSE(load_default_window_icon(f.source, 0, 0).has_value());
  }
}

TEST(Manifest, ContextRecord) {
  auto ctx = build_app_context(embedded_assets());
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quillfern");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(460, 740));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(380, 480));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.shadow);
  // 74 is the length of the policy without script-src; that directive is added when a page is
  // served, as the last check shows.
  EXPECT_EQ(ctx.config.security.csp.size(), 74u);
  EXPECT_EQ(ctx.config.identifier, "app.marlicot.desktop");
  EXPECT_EQ(ctx.config.plugins.desktop_schemes, std::vector<std::string>{"quillfern"});
  EXPECT_EQ(ctx.package.version, (Version{0, 14, 3, "", ""}));
  EXPECT_EQ(ctx.package.description, "Quillfern \u2014 shared clipboard between your devices");
  EXPECT_EQ(ctx.package.crate_name, "marlicot");
  EXPECT_EQ(ctx.config.version_resource.numeric_version, (std::array<std::uint16_t, 4>{0, 14, 3, 0}));
  EXPECT_EQ(ctx.config.version_resource.company_name, "marlicot");
  // No icon source was passed, so no icon is loaded.
  EXPECT_FALSE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.permissions.granted.size(), 102u);
  auto page = ctx.serve("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_TRUE(page->csp.starts_with(std::string(kContentSecurityPolicy) + "; script-src 'self' 'sha256-"));
}

TEST(Manifest, ContextThread) {
  std::size_t stack = 0;
  auto ctx = build_on_context_thread([&] {
    pthread_attr_t attr;
    // If the query fails, stack stays 0 and the size check below fails as well.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return build_app_context(embedded_assets());
  });
  ASSERT_TRUE(ctx.has_value());
  // 8u << 20 is 8 MiB, or 8388608 bytes.
  EXPECT_GE(stack, 8u << 20);
  EXPECT_EQ(ctx->config.windows.size(), 1u);

  // An exception that left a thread's function would end the process, so it has to be caught there
  // and handed back as an error with its text.
  auto broken = build_on_context_thread([]() -> AppContext { throw std::runtime_error("bad pattern"); });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().detail(), "bad pattern");
}

TEST(ManifestDeathTest, FatalContextFailureExitsWith101) {
  // The threadsafe style runs the test program anew for the child process, which avoids trouble
  // from forking while other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IconSource exploding = [](int, int) -> Result<IconBitmaps> { throw std::runtime_error("out of memory"); };
  EXPECT_EXIT(load_app_context_or_exit(embedded_assets(), exploding), ::testing::ExitedWithCode(101),
              "the generated application context failed during creation");
}

}  // namespace
}  // namespace qf::app::manifest
