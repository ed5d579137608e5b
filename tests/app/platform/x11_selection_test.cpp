#include "app/platform/x11_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/process.h"
#include "app/platform/x11_formats.h"
#include "support/display_turn.h"
#include "support/eventually.h"

namespace qf::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What we offer, recording what the selection asks of it.
class RecordedContent final : public SelectionContent {
 public:
  std::map<std::string, std::string, std::less<>> values;
  mutable unsigned asked = 0;
  unsigned resets = 0;

  std::vector<std::string_view> targets() const override {
    std::vector<std::string_view> out;
    for (const auto& [target, value] : values) out.push_back(target);
    return out;
  }
  std::optional<Bytes> value(std::string_view target) const override {
    ++asked;
    auto it = values.find(target);
    if (it == values.end()) return std::nullopt;
    return bytes_of(it->second);
  }
  void reset() override {
    ++resets;
    values.clear();
  }
};

ProcessSpec xclip(std::vector<std::string> args, std::string input = {}) {
  ProcessSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", "clipboard"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.stdin_bytes = std::move(input);
  spec.deadline = 20s;
  spec.stdout_cap = 1u << 20;
  return spec;
}

// Runs xclip while the selection serves, as the clipboard thread would.
ProcessResult run_serving(X11Selection& selection, ProcessSpec spec) {
  auto run = std::async(std::launch::async, [spec] { return run_process(spec); });
  while (run.wait_for(0ms) != std::future_status::ready) selection.pause(5ms);
  auto r = run.get();
  EXPECT_TRUE(r) << (r ? "" : r.error().detail());
  return r ? *r : ProcessResult{};
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

class X11SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) GTEST_SKIP() << "no X display";
    turn_.emplace(display);
    X11SelectionOptions options;
    // Waits no answer can need: xclip answers from another process, which a
    // busy machine may hold up.
    options.answer_timeout = 20s;
    // The server resets when its last client leaves (an earlier test's), and
    // drops connections made during the reset.
    auto s = X11Selection::connect(options);
    ASSERT_TRUE(test::eventually([&] {
      if (!s) s = X11Selection::connect(options);
      return s.has_value();
    })) << s.error().detail();
    selection_ = std::move(*s);
  }

  std::optional<test::DisplayTurn> turn_;  // before the selection: released after it is gone
  std::unique_ptr<X11Selection> selection_;
};

// Values are converted only when another program asks, and what we offered
// is dropped the moment another program takes the selection; its offer is
// then read from it.
TEST_F(X11SelectionTest, ServesOnRequestAndLetsGoWhenTaken) {
  RecordedContent content;
  const auto before = selection_->sequence_number();
  ASSERT_TRUE(selection_->take(content));
  EXPECT_NE(selection_->sequence_number(), before) << "our own take is counted when it returns";
  EXPECT_EQ(content.resets, 1u) << "reset before any request reaches the new ownership";
  content.values = {{std::string(x11::kUtf8String), "ours"}};
  EXPECT_TRUE(selection_->owned());
  EXPECT_EQ(content.asked, 0u) << "nothing converted that nobody read";

  struct Case {
    const char* why;
    std::string target;
    bool served;
    std::string out;
  };
  const Case cases[] = {
      {"the list of targets", "TARGETS", true, "TARGETS\nTIMESTAMP\nUTF8_STRING"},
      {"an offered target", "UTF8_STRING", true, "ours"},
      {"a target we do not offer is refused", "image/png", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = run_serving(*selection_, xclip({"-o", "-t", c.target}));
    EXPECT_EQ(r.succeeded(), c.served) << r.err;
    if (c.served) {
      EXPECT_EQ(sorted_lines(r.out), sorted_lines(c.out));
    }
  }
  EXPECT_GE(content.asked, 1u);

  // Another program takes the selection and keeps it until it loses it.
  const auto seq = selection_->sequence_number();
  auto theirs = std::async(std::launch::async,
                           [] { return run_process(xclip({"-t", "UTF8_STRING", "-i", "-quiet"}, "theirs")); });
  ASSERT_TRUE(test::eventually([&] {
    selection_->pause(5ms);
    return selection_->sequence_number() != seq;
  })) << "xclip did not take the selection";
  EXPECT_FALSE(selection_->owns_selection());
  EXPECT_FALSE(selection_->owned());
  EXPECT_EQ(content.resets, 2u);
  EXPECT_TRUE(content.values.empty());

  const auto serial = selection_->offer_serial();
  ASSERT_TRUE(selection_->learn_offer());
  EXPECT_NE(selection_->offer_serial(), serial) << "a new owner is a new offer";
  EXPECT_TRUE(selection_->offers(x11::kUtf8String));
  EXPECT_FALSE(selection_->offers(x11::kPng));
  EXPECT_EQ(selection_->fetch(x11::kUtf8String), bytes_of("theirs"));

  // Taking it back ends xclip, which exits when it loses the selection.
  ASSERT_TRUE(selection_->take(content));
  auto ended = theirs.get();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->succeeded()) << ended->err;
}

}  // namespace
}  // namespace qf::platform
