#include "app/platform/x11_selection.h"

// Before Xlib, whose macros (None, Bool, Status) would rename words inside
// the test framework's headers.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/process.h"
#include "app/platform/x11_formats.h"
#include "support/eventually.h"
#include "support/x11_clients.h"

namespace qf::app::platform {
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

// What another program gets when it asks for `target`.
ProcessResult xclip_out(X11Selection& selection, const std::string& target) {
  auto r = test::run_while_serving(selection, test::xclip({"-o", "-t", target}));
  EXPECT_TRUE(r) << (r ? "" : r.error().detail());
  return r ? *r : ProcessResult{};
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
  selection_->publish();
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
    auto r = xclip_out(*selection_, c.target);
    EXPECT_EQ(r.succeeded(), c.served) << r.err;
    if (c.served) {
      EXPECT_EQ(test::sorted_lines(r.out), test::sorted_lines(c.out));
    }
  }
  EXPECT_GE(content.asked, 1u);

  // Another program takes the selection and keeps it until it loses it.
  const auto seq = selection_->sequence_number();
  auto take = test::xclip({"-t", "UTF8_STRING", "-i", "-quiet"});
  take.stdin_bytes = "theirs";
  auto theirs = std::async(std::launch::async, [take] { return run_process(take); });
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
  selection_->publish();
  auto ended = theirs.get();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->succeeded()) << ended->err;
}

// A program that asks the moment the owner changes (a clipboard manager)
// can ask while we are still filling what we offer: it waits for the
// content, never gets it empty. Its requests reach us and are handled
// before the content is set, which is when they used to be refused.
TEST_F(X11SelectionTest, RequestsThatComeWhileTheContentIsFilledGetItWhole) {
  RecordedContent content;
  ASSERT_TRUE(selection_->take(content));

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  struct Asked {
    const char* target;
    Atom property;
  };
  const Asked asked[] = {{"TARGETS", XInternAtom(d, "QF_TEST_TARGETS", False)},
                         {"UTF8_STRING", XInternAtom(d, "QF_TEST_TEXT", False)}};
  for (const auto& a : asked) XConvertSelection(d, clipboard, XInternAtom(d, a.target, False), a.property, w, CurrentTime);
  // Once the server has handled the requests, it has sent them on to us,
  // and synchronising our side handles them.
  XSync(d, False);
  EXPECT_TRUE(selection_->owns_selection());
  EXPECT_EQ(content.asked, 0u) << "a request was answered from content not filled yet";

  content.values = {{std::string(x11::kUtf8String), "whole"}};
  selection_->publish();

  std::map<std::string, std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got.size() < std::size(asked) && std::chrono::steady_clock::now() < deadline) {
    selection_->pause(5ms);
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != SelectionNotify) continue;
      const auto& n = ev.xselection;
      for (const auto& a : asked) {
        if (n.target != XInternAtom(d, a.target, False)) continue;
        std::string value = "(refused)";
        if (n.property != None) {
          Atom type = None;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* data = nullptr;
          XGetWindowProperty(d, w, n.property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count, &after,
                             &data);
          if (format == 8) {
            value.assign(reinterpret_cast<const char*>(data), count);
          } else if (format == 32) {
            value.clear();
            const auto* atoms = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < count; ++i) {
              char* name = XGetAtomName(d, static_cast<Atom>(atoms[i]));
              value += std::string(name) + "\n";
              XFree(name);
            }
          }
          if (data != nullptr) XFree(data);
        }
        got[a.target] = value;
      }
    }
  }
  XCloseDisplay(d);
  EXPECT_EQ(got["UTF8_STRING"], "whole");
  EXPECT_EQ(test::sorted_lines(got["TARGETS"]), test::sorted_lines("TARGETS\nTIMESTAMP\nUTF8_STRING\n"));
}

}  // namespace
}  // namespace qf::app::platform
