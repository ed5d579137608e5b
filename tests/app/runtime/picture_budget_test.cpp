// The picture lane's pixel budget: pictures beyond it wait, in order, and
// begin when one before them is done, without holding a network thread
// while they wait; a share above the whole budget runs alone; a quit ends
// the wait of pictures not yet begun. The two picture lanes: a small
// picture is worked while large ones hold the budget and the large lane's
// thread. And each lane's turns between senders: one member's flood waits
// on itself, a cancelled or quit wait gives its place up.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include "app/runtime/blocking.h"
#include "app/runtime/runtime.h"
#include "support/eventually.h"
#include "support/shutdown_grace.h"

namespace qf::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Bounds a failure only.
constexpr auto kLimit = 60s;
// How long a held job waits to be released: longer than any wait of a test,
// so that no job ends by itself while a test still waits for what its end
// would bring.
constexpr auto kHoldLimit = 2 * kLimit;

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

auto held_job(HeldPicture& p) {
  return [&p] {
    p.begun = true;
    (void)p.released.wait_for(kHoldLimit);
  };
}

asio::awaitable<void> picture(Runtime& rt, std::uint64_t pixels, HeldPicture& p, std::string sender = "member") {
  auto job = held_job(p);
  co_await on_picture_lane(rt, sender, pixels, std::move(job));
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
// one waits on the large lane.
TEST(PictureLanes, ASmallPictureIsNotHeldUpByLargeOnes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    const char* why;
    std::uint64_t large_bytes;
    std::uint64_t probe_bytes;
    bool probe_waits;
  };
  const Case cases[] = {
      {"large ones wait for the large lane: a 16 x 16 picture passes them", 512 * kMiB, 16 * 16 * 4, false},
      {"large ones within the budget hold the one thread: a small picture has another", 64 * kMiB, 1024, false},
      {"a picture at the small lane's bound is a small one", 512 * kMiB, 16 * kMiB, false},
      {"a picture above that bound goes to the large lane, which a large one holds", 512 * kMiB, 16 * kMiB + 1,
       true},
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
    for (std::size_t i = 0; i < kLarge; ++i) rt.spawn("large picture", picture(rt, c.large_bytes, p[i], "member a"));
    ASSERT_TRUE(eventually([&] { return p[0].begun.load(); }));
    rt.spawn("probe picture", picture(rt, c.probe_bytes, probe, "member b"));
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

// ---------------------------------------------------------------------------
// Turns per sender. The runtimes here have one network thread, so tasks run
// in the order they are spawned, each up to its first wait: once a probe
// spawned after them has run, every picture before it waits where it will
// wait (network_thread_free).

enum class Lane { kSmall, kLarge };

const char* name_of(Lane lane) { return lane == Lane::kSmall ? "small-picture lane" : "large-picture lane"; }

SenderTurns& turns_of(Runtime& rt, Lane lane) {
  return lane == Lane::kSmall ? rt.small_picture_turns() : rt.picture_turns();
}

RuntimeOptions one_network_thread() {
  RuntimeOptions o;
  o.workers = 1;
  o.blocking_threads = 1;
  o.shutdown_grace = test::kShutdownGrace;
  return o;
}

asio::awaitable<void> on_lane(Runtime& rt, Lane lane, std::string sender, std::uint64_t share,
                              std::function<void()> job) {
  if (lane == Lane::kSmall) {
    co_await on_small_picture_lane(rt, sender, std::move(job));
  } else {
    co_await on_large_picture_lane(rt, sender, share, std::move(job));
  }
}

asio::awaitable<void> held_picture(Runtime& rt, Lane lane, std::string sender, std::uint64_t share,
                                   HeldPicture& p) {
  auto job = held_job(p);
  co_await on_lane(rt, lane, std::move(sender), share, std::move(job));
  p.done = true;
}

// The labels of the pictures whose jobs began, in the order they began.
class BeginOrder {
 public:
  void add(const std::string& label) {
    std::lock_guard lock(mu_);
    labels_.push_back(label);
  }
  std::vector<std::string> labels() const {
    std::lock_guard lock(mu_);
    return labels_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> labels_;
};

// How a picture's caller came out of its wait.
struct Ending {
  std::atomic<bool> ended{false};
  std::atomic<bool> aborted{false};
};

// A picture whose job only notes that it began.
asio::awaitable<void> quick_picture(Runtime& rt, Lane lane, std::string sender, std::uint64_t share,
                                    BeginOrder& order, std::string label, Ending& ending) {
  auto job = [&order, label] { order.add(label); };
  try {
    co_await on_lane(rt, lane, std::move(sender), share, std::move(job));
  } catch (const std::system_error& e) {
    ending.aborted = e.code() == asio::error::operation_aborted;
  }
  ending.ended = true;
}

// For a caller the runtime does not end at its shutdown: its wait ends by
// itself or not at all.
void ignore_ending(std::exception_ptr) {}

// While one of member a's pictures holds the lane, pictures of the senders
// in `arrivals` come, in that order; then the one under way is done. Each
// picture's label is its sender and its number among that sender's.
TEST(PictureTurns, EachLaneTakesPicturesInTurnsBetweenSenders) {
  struct Case {
    const char* why;
    std::vector<std::string> arrivals;
    std::vector<std::string> begun;
  };
  const Case cases[] = {
      {"a flood waits on itself: another member's picture is next after the one under way",
       {"a", "a", "a", "a", "a", "b"},
       {"b1", "a1", "a2", "a3", "a4", "a5"}},
      {"three senders take one turn each per round, each sender's pictures in the order they came",
       {"a", "a", "b", "b", "c", "c"},
       {"b1", "c1", "a1", "b2", "c2", "a2"}},
      {"a sender that comes last in a round still goes before the flood's next picture",
       {"b", "b", "b", "c"},
       {"b1", "c1", "b2", "b3"}},
  };
  for (Lane lane : {Lane::kSmall, Lane::kLarge}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(lane)) + ": " + c.why);
      Runtime rt(one_network_thread());
      BeginOrder order;
      std::vector<Ending> endings(c.arrivals.size());
      std::array<HeldPicture, 1> under_way;
      EndAll<1> end{rt, under_way};
      rt.spawn("picture under way", held_picture(rt, lane, "a", 1, under_way[0]));
      ASSERT_TRUE(eventually([&] { return under_way[0].begun.load(); }));
      std::map<std::string, int> count;
      for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
        const std::string& sender = c.arrivals[i];
        const std::string label = sender + std::to_string(++count[sender]);
        rt.spawn("picture", quick_picture(rt, lane, sender, 1, order, label, endings[i]));
      }
      ASSERT_TRUE(network_thread_free(rt));

      under_way[0].release();
      ASSERT_TRUE(eventually([&] { return order.labels().size() == c.begun.size(); }));
      EXPECT_EQ(order.labels(), c.begun);
      SenderTurns& turns = turns_of(rt, lane);
      ASSERT_TRUE(eventually([&] { return turns.held() == 0; })) << "a turn was not given back";
      EXPECT_EQ(turns.waiting(), 0u);
      // The last sender served is kept until the round moves on.
      EXPECT_LE(turns.senders(), 1u) << "senders with nothing waiting or under way are still kept";
    }
  }
}

// Two threads on the large lane, and a budget for one large picture and a
// small one: member a's first picture runs, its second has the other place
// and waits for budget, its third waits for a place, then member b's. When
// the first is done, the second begins and b's takes the place left: a's
// third never passes b's, nor its own second.
TEST(PictureTurns, OnTheLargeLaneAPictureWaitingForBudgetKeepsItsSendersNextBehindIt) {
  RuntimeOptions o = one_network_thread();
  o.picture_threads = 2;
  o.picture_budget_bytes = 100;
  Runtime rt(o);
  std::array<HeldPicture, 4> p;
  EndAll<4> end{rt, p};
  HeldPicture& a1 = p[0];
  HeldPicture& a2 = p[1];
  HeldPicture& a3 = p[2];
  HeldPicture& b1 = p[3];
  rt.spawn("a1", held_picture(rt, Lane::kLarge, "a", 60, a1));
  ASSERT_TRUE(eventually([&] { return a1.begun.load(); }));
  rt.spawn("a2", held_picture(rt, Lane::kLarge, "a", 60, a2));
  rt.spawn("a3", held_picture(rt, Lane::kLarge, "a", 10, a3));
  rt.spawn("b1", held_picture(rt, Lane::kLarge, "b", 10, b1));
  ASSERT_TRUE(network_thread_free(rt));
  EXPECT_EQ(rt.pixel_budget().in_use(), 60u);
  EXPECT_FALSE(a2.begun || a3.begun || b1.begun);

  a1.release();
  ASSERT_TRUE(eventually([&] { return a2.begun && b1.begun; })) << "b's picture did not get the place a1 left";
  EXPECT_FALSE(a3.begun) << "a's third picture passed b's";
  a2.release();
  ASSERT_TRUE(eventually([&] { return a3.begun.load(); }));
  for (auto& one : p) one.release();
  ASSERT_TRUE(eventually([&] { return a3.done && b1.done; }));
  EXPECT_EQ(rt.pixel_budget().in_use(), 0u);
  EXPECT_EQ(rt.picture_turns().held(), 0u);
}

// Member a's picture holds the lane; member b's waits, then member c's.
// b's caller is cancelled: c's picture goes in its place, and b's never
// begins.
TEST(PictureTurns, ACancelledWaiterGivesItsPlaceUp) {
  struct Case {
    const char* why;
    Lane lane;
    unsigned threads;
    std::uint64_t budget;
    std::uint64_t held_share;
    std::uint64_t cancelled_share;
    bool next_begins_at_once;  // before the picture under way is done
  };
  constexpr std::uint64_t kAmple = std::uint64_t{1} << 30;
  const Case cases[] = {
      {"small lane: b waits for its turn", Lane::kSmall, 1, kAmple, 1, 1, false},
      {"large lane: b waits for its turn", Lane::kLarge, 1, kAmple, 1, 1, false},
      {"large lane of two threads: b has its turn and waits for budget; c takes the turn b gives up",
       Lane::kLarge, 2, 100, 60, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Outlives the runtime: a frame it destroys may still name the slot.
    asio::cancellation_signal cancel;
    RuntimeOptions o = one_network_thread();
    o.picture_threads = c.threads;
    o.picture_budget_bytes = c.budget;
    Runtime rt(o);
    BeginOrder order;
    Ending b_ending;
    Ending c_ending;
    std::array<HeldPicture, 1> under_way;
    EndAll<1> end{rt, under_way};
    rt.spawn("picture under way", held_picture(rt, c.lane, "a", c.held_share, under_way[0]));
    ASSERT_TRUE(eventually([&] { return under_way[0].begun.load(); }));
    asio::co_spawn(rt.io(), quick_picture(rt, c.lane, "b", c.cancelled_share, order, "b1", b_ending),
                   asio::bind_cancellation_slot(cancel.slot(), ignore_ending));
    rt.spawn("picture", quick_picture(rt, c.lane, "c", 10, order, "c1", c_ending));
    ASSERT_TRUE(network_thread_free(rt));
    EXPECT_TRUE(order.labels().empty());

    // Emitted on the network thread, where b's wait runs.
    asio::post(rt.io(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(eventually([&] { return b_ending.ended.load(); })) << "the cancelled wait did not end";
    EXPECT_TRUE(b_ending.aborted);
    EXPECT_FALSE(under_way[0].done) << "the cancelled wait ended only with the picture under way";
    if (!c.next_begins_at_once) under_way[0].release();
    ASSERT_TRUE(eventually([&] { return c_ending.ended.load(); })) << "the picture after the cancelled one is stuck";
    EXPECT_EQ(order.labels(), std::vector<std::string>{"c1"});
    under_way[0].release();
    SenderTurns& turns = turns_of(rt, c.lane);
    ASSERT_TRUE(eventually([&] { return turns.held() == 0; })) << "a turn was not given back";
    EXPECT_EQ(turns.waiting(), 0u);
    EXPECT_EQ(rt.pixel_budget().in_use(), 0u);
  }
}

// A quit while a picture's job runs: the pictures waiting for their turn
// end at once, before it (their callers get operation_aborted, whether the
// runtime cancels them or not), and so does one sent after the quit began;
// none of them begins.
TEST(PictureTurns, AQuitSendsTheWaitingPicturesAway) {
  for (Lane lane : {Lane::kSmall, Lane::kLarge}) {
    SCOPED_TRACE(name_of(lane));
    Runtime rt(one_network_thread());
    BeginOrder order;
    std::array<Ending, 3> endings;
    Ending& in_task = endings[0];
    Ending& not_cancelled = endings[1];
    Ending& after_quit = endings[2];
    std::array<HeldPicture, 1> under_way;
    std::future<void> quit;
    // Declared after the quit: on any way out, the job under way ends first.
    EndAll<1> end{rt, under_way};
    rt.spawn("picture under way", held_picture(rt, lane, "a", 1, under_way[0]));
    ASSERT_TRUE(eventually([&] { return under_way[0].begun.load(); }));
    rt.spawn("picture", quick_picture(rt, lane, "b", 1, order, "b1", in_task));
    asio::co_spawn(rt.io(), quick_picture(rt, lane, "c", 1, order, "c1", not_cancelled), ignore_ending);
    ASSERT_TRUE(network_thread_free(rt));

    // The job under way is held until the waiting ones have ended.
    quit = std::async(std::launch::async, [&] { rt.shutdown(); });
    ASSERT_TRUE(eventually([&] { return in_task.ended && not_cancelled.ended; }))
        << "a picture not yet begun still waits after the quit";
    EXPECT_TRUE(in_task.aborted && not_cancelled.aborted);
    ASSERT_TRUE(rt.stopping());
    // The network thread runs on while the job under way holds the quit.
    asio::co_spawn(rt.io(), quick_picture(rt, lane, "d", 1, order, "d1", after_quit), ignore_ending);
    ASSERT_TRUE(eventually([&] { return after_quit.ended.load(); })) << "a picture sent after the quit waits";
    EXPECT_TRUE(after_quit.aborted);

    under_way[0].release();
    ASSERT_EQ(quit.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(under_way[0].done);
    EXPECT_TRUE(order.labels().empty()) << "a picture began after the quit";
  }
}

}  // namespace
}  // namespace qf::app
