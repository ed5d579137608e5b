// The picture lane's pixel budget: pictures beyond it wait, in order, and
// begin when one before them is done, without holding a network thread
// while they wait; a share above the whole budget runs alone; a quit ends
// the wait of pictures not yet begun. And the two picture lanes: a small
// picture is worked while large ones hold the budget and the large lane's
// thread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "app/runtime/blocking.h"
#include "app/runtime/runtime.h"
#include "support/eventually.h"

namespace qf::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Bounds a failure only.
constexpr auto kLimit = 60s;

// One picture's job: says it began, then holds until released.
struct HeldPicture {
  std::atomic<bool> begun{false};
  std::atomic<bool> done{false};
  std::promise<void> promise;
  std::shared_future<void> released = promise.get_future().share();
  std::atomic<bool> given{false};
  void release() {
    if (!given.exchange(true)) promise.set_value();
  }
};

// Declared after the pictures: on any way out, lets every job go and ends
// the runtime before the pictures its jobs refer to are gone.
template <std::size_t N>
struct EndAll {
  Runtime& rt;
  std::array<HeldPicture, N>& pictures;
  ~EndAll() {
    for (auto& p : pictures) p.release();
    rt.shutdown();
  }
};

asio::awaitable<void> picture(Runtime& rt, std::uint64_t pixels, HeldPicture& p) {
  auto job = [&p] {
    p.begun = true;
    (void)p.released.wait_for(kLimit);
  };
  co_await on_picture_lane(rt, pixels, std::move(job));
  p.done = true;
}

// The one network thread takes another task at once.
bool network_thread_free(Runtime& rt) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  rt.spawn("probe", [](std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<void> {
    r->store(true);
    co_return;
  }(ran));
  return eventually([&] { return ran->load(); });
}

RuntimeOptions small_budget() {
  RuntimeOptions o;
  o.workers = 1;
  o.blocking_threads = 1;
  o.shutdown_grace = 2s;
  o.picture_threads = 4;  // more threads than the budget lets work
  o.picture_budget_bytes = 100;
  o.small_picture_bytes = 0;  // every picture here takes the budget
  return o;
}

TEST(PictureBudget, PicturesBeyondItWaitTheirTurnWithoutAThread) {
  Runtime rt(small_budget());
  std::array<HeldPicture, 3> p;
  EndAll<3> end{rt, p};
  for (auto& one : p) rt.spawn("picture", picture(rt, 60, one));
  ASSERT_TRUE(eventually([&] { return p[0].begun.load() && rt.pixel_budget().waiting() == 2; }));
  EXPECT_EQ(rt.pixel_budget().in_use(), 60u);
  EXPECT_TRUE(network_thread_free(rt)) << "a waiting picture holds the network thread";
  EXPECT_FALSE(p[1].begun || p[2].begun) << "a picture began beyond the budget";

  // One done: the next in line begins, the last still waits (60 + 60 > 100).
  p[0].release();
  ASSERT_TRUE(eventually([&] { return p[1].begun.load() && p[0].done.load(); }));
  EXPECT_EQ(rt.pixel_budget().waiting(), 1u);
  EXPECT_FALSE(p[2].begun);
  p[1].release();
  ASSERT_TRUE(eventually([&] { return p[2].begun.load(); }));
  p[2].release();
  ASSERT_TRUE(eventually([&] { return p[2].done.load(); }));
  EXPECT_EQ(rt.pixel_budget().in_use(), 0u);

  // A picture above the whole budget takes all of it and runs alone.
  std::array<HeldPicture, 2> more;
  EndAll<2> end_more{rt, more};
  HeldPicture& big = more[0];
  HeldPicture& small = more[1];
  rt.spawn("big picture", picture(rt, 500, big));
  ASSERT_TRUE(eventually([&] { return big.begun.load(); }));
  rt.spawn("small picture", picture(rt, 1, small));
  ASSERT_TRUE(eventually([&] { return rt.pixel_budget().waiting() == 1; }));
  EXPECT_FALSE(small.begun);
  big.release();
  small.release();
  ASSERT_TRUE(eventually([&] { return small.done.load(); }));
}

TEST(PictureBudget, AQuitEndsTheWaitOfPicturesNotYetBegun) {
  Runtime rt(small_budget());
  std::array<HeldPicture, 2> p;
  EndAll<2> end{rt, p};
  for (auto& one : p) rt.spawn("picture", picture(rt, 60, one));
  ASSERT_TRUE(eventually([&] { return p[0].begun.load() && rt.pixel_budget().waiting() == 1; }));

  // The waiter leaves while the picture before it still holds its share.
  auto quit = std::async(std::launch::async, [&] { rt.shutdown(); });
  ASSERT_TRUE(eventually([&] { return rt.stopping() && rt.pixel_budget().waiting() == 0; }))
      << "a picture not yet begun still waits after the quit";
  p[0].release();
  ASSERT_EQ(quit.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(p[1].begun) << "a picture began after the quit";
  p[1].release();
}

// One member's large pictures hold the budget and the large lane's thread
// (their jobs never end until released); then a picture from another
// member comes. Small ones are worked at once on their own lane; a larger
// one waits its turn behind the large ones, as the budget wants.
TEST(PictureLanes, ASmallPictureIsNotHeldUpByLargeOnes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    const char* why;
    std::uint64_t large_bytes;
    std::uint64_t probe_bytes;
    bool probe_waits;
  };
  const Case cases[] = {
      {"large ones beyond the budget wait in it: a 16 x 16 picture passes them", 512 * kMiB, 16 * 16 * 4, false},
      {"large ones within the budget hold the one thread: a small picture has another", 64 * kMiB, 1024, false},
      {"a picture at the small lane's bound is a small one", 512 * kMiB, 16 * kMiB, false},
      {"a picture above that bound takes its turn behind the large ones", 512 * kMiB, 16 * kMiB + 1, true},
  };
  constexpr std::size_t kLarge = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RuntimeOptions o;
    o.workers = 1;  // tasks begin in the order they are spawned
    o.blocking_threads = 1;
    o.shutdown_grace = 2s;
    Runtime rt(o);
    ASSERT_EQ(rt.small_picture_bytes(), 16 * kMiB);
    // The probe, then a marker picture the small lane works after it.
    std::array<HeldPicture, kLarge + 2> p;
    EndAll<kLarge + 2> end{rt, p};
    HeldPicture& probe = p[kLarge];
    HeldPicture& marker = p[kLarge + 1];
    for (std::size_t i = 0; i < kLarge; ++i) rt.spawn("large picture", picture(rt, c.large_bytes, p[i]));
    ASSERT_TRUE(eventually([&] { return p[0].begun.load(); }));
    rt.spawn("probe picture", picture(rt, c.probe_bytes, probe));
    if (!c.probe_waits) {
      probe.release();
      EXPECT_TRUE(eventually([&] { return probe.done.load(); })) << "the picture waits for the large ones";
    } else {
      // A probe taken as small would have begun before the marker.
      marker.release();
      rt.spawn("marker picture", picture(rt, 1, marker));
      ASSERT_TRUE(eventually([&] { return marker.done.load(); }));
      EXPECT_FALSE(probe.begun) << "a picture above the bound passed the large ones";
    }
    for (std::size_t i = 1; i < kLarge; ++i) EXPECT_FALSE(p[i].begun) << "large picture " << i;
  }
}

}  // namespace
}  // namespace qf::app
