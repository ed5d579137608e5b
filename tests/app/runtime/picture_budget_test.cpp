// The picture lane's pixel budget: pictures beyond it wait, in order, and
// begin when one before them is done, without holding a network thread
// while they wait; a share above the whole budget runs alone; a quit ends
// the wait of pictures not yet begun.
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

}  // namespace
}  // namespace qf::app
