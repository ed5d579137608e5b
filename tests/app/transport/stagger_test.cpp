// Staggered connects of a direct request, driven by a fake connector: which
// address is tried when, which connection is used, and which error is left
// when every address fails.
#include <algorithm>
#include <map>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async/deadline.h"
#include "support/eventually.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::transport::peer_request;

// What a dialer of kind kThrow throws: nothing the race knows of.
struct DialerBroke {};

// What the fake connector does with one address (told apart by its port).
struct Plan {
  enum class Kind { kHang, kRefuse, kConnect, kThrow } kind = Kind::kHang;
  std::chrono::milliseconds after{0};  // kRefuse, kConnect, kThrow: after this long
  app::SocketAddr to{};                // kConnect: the real peer it reaches
};

class FakeConnector {
 public:
  void plan(std::uint16_t port, Plan p) { plans_[port] = p; }
  // Plans the addresses 127.0.0.1:1, :2, ... in order, one a plan, and
  // returns them in that order.
  std::vector<app::SocketAddr> plan_all(const std::vector<Plan>& plans) {
    std::vector<app::SocketAddr> addrs;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const auto port = static_cast<std::uint16_t>(i + 1);
      plan(port, plans[i]);
      addrs.push_back(loopback(port));
    }
    return addrs;
  }

  app::transport::Dialer dialer() {
    return [this](asio::ip::tcp::socket& socket, app::SocketAddr addr) { return dial(socket, addr); };
  }

  // "start P" when the connect to port P began, "gave up P" when it was
  // abandoned (by the request or by the connect deadline), in order.
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The same with the abandoned attempts that ended together sorted: what
  // was given up at one moment ends in no particular order.
  std::vector<std::string> starts_then_sorted_ends() const {
    auto all = events();
    auto first_end = std::find_if(all.begin(), all.end(), [](const std::string& e) { return e.starts_with("gave"); });
    std::sort(first_end, all.end());
    return all;
  }
  int live() const { return live_.load(); }

 private:
  void note(std::string what) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(what));
  }

  asio::awaitable<std::error_code> dial(asio::ip::tcp::socket& socket, app::SocketAddr addr) {
    const Plan p = plans_.at(addr.port);
    note("start " + std::to_string(addr.port));
    ++live_;
    struct Live {
      std::atomic<int>& n;
      ~Live() { --n; }
    } live{live_};
    asio::steady_timer timer(co_await asio::this_coro::executor, p.kind == Plan::Kind::kHang ? 1h : p.after);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      note("gave up " + std::to_string(addr.port));
      co_return asio::error::operation_aborted;
    }
    if (p.kind == Plan::Kind::kRefuse) co_return asio::error::connection_refused;
    if (p.kind == Plan::Kind::kThrow) throw DialerBroke{};
    co_return co_await app::transport::tcp_dial(socket, p.to);
  }

  std::map<std::uint16_t, Plan> plans_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::atomic<int> live_{0};
};

app::transport::Timings stagger_timings(std::chrono::milliseconds stagger, std::chrono::milliseconds connect) {
  auto t = short_timings();
  t.stagger = stagger;
  t.connect = connect;
  return t;
}

proto::Frame hello_of(const std::string& id) { return proto::Frame{msg::Hello{{id, "Other", "linux", ""}, 7}, {}}; }

TEST(PeerRequestStagger, TheFirstConnectionMadeCarriesTheRequest) {
  TestRuntime rt;
  RawPeer first(rt, RawPeer::Mode::kAnswer, frame_bytes(hello_of("first")));
  RawPeer second(rt, RawPeer::Mode::kAnswer, frame_bytes(hello_of("second")));
  using K = Plan::Kind;
  struct Case {
    const char* why;
    std::vector<Plan> plans;  // for ports 1, 2, 3 … in that order
    app::transport::Timings timings;
    std::string answered_by;                // the hello's device id
    std::vector<std::string> events;        // the fake's record, in order
  };
  const Case cases[] = {
      // Tried one after the other, two dead addresses would cost two whole
      // connect deadlines, far beyond the step's limit.
      {"dead addresses cost only the stagger",
       {{K::kHang}, {K::kHang}, {K::kConnect, 0ms, first.addr()}},
       stagger_timings(50ms, 60s),
       "first",
       {"start 1", "start 2", "start 3", "gave up 1", "gave up 2"}},
      {"a refusal hands its turn over at once, not after the stagger",
       {{K::kRefuse}, {K::kConnect, 0ms, first.addr()}},
       stagger_timings(60s, 60s),
       "first",
       {"start 1", "start 2"}},
      {"a later address that connects first wins; the earlier attempt is abandoned",
       {{K::kConnect, 30s, first.addr()}, {K::kConnect, 0ms, second.addr()}},
       stagger_timings(50ms, 60s),
       "second",
       {"start 1", "start 2", "gave up 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeConnector net;
    const std::vector<app::SocketAddr> addrs = net.plan_all(c.plans);
    auto result = rt.run(peer_request(addrs, hello_of("me"), c.timings, net.dialer()), 10s);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(std::get<msg::Hello>(result->message).device.id, c.answered_by);
    // Nothing started for the request outlives it.
    EXPECT_EQ(net.live(), 0);
    EXPECT_EQ(net.starts_then_sorted_ends(), c.events);
  }
  EXPECT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(second.requests().size(), 1u);
}

TEST(PeerRequestStagger, WithEveryAddressFailedTheLastAddressErrorStands) {
  TestRuntime rt;
  using K = Plan::Kind;
  const std::string refused = "Connection refused (os error 111)";
  struct Case {
    const char* why;
    std::vector<Plan> plans;
    std::string error;
  };
  const Case cases[] = {
      {"a refusal, then a dead address", {{K::kRefuse}, {K::kHang}}, "127.0.0.1:2: нет ответа"},
      {"the last address fails first, the dead one before it later", {{K::kHang}, {K::kRefuse}},
       "127.0.0.1:2: " + refused},
      {"the order decides, not which error says more", {{K::kHang}, {K::kRefuse}, {K::kHang}},
       "127.0.0.1:3: нет ответа"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeConnector net;
    const std::vector<app::SocketAddr> addrs = net.plan_all(c.plans);
    auto result = rt.run(peer_request(addrs, hello_of("me"), stagger_timings(50ms, 300ms), net.dialer()), 10s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(net.live(), 0);
  }
}

// A dial that throws something other than the abandonment's error still
// ends its attempt: the race abandons the others, waits for them, and the
// exception reaches the caller instead of the request waiting for good.
TEST(PeerRequestStagger, ADialThatThrowsEndsTheRaceWithItsException) {
  TestRuntime rt;
  using K = Plan::Kind;
  struct Case {
    const char* why;
    std::vector<Plan> plans;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"the only address", {{K::kThrow}}, {"start 1"}},
      {"an address tried later, while an earlier one still waits", {{K::kHang}, {K::kThrow}},
       {"start 1", "start 2", "gave up 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeConnector net;
    const std::vector<app::SocketAddr> addrs = net.plan_all(c.plans);
    // The limit bounds only a request that never ends.
    EXPECT_THROW((void)rt.run(peer_request(addrs, hello_of("me"), stagger_timings(50ms, 60s), net.dialer()), 20s),
                 DialerBroke);
    EXPECT_EQ(net.live(), 0);
    EXPECT_EQ(net.events(), c.events);
  }
}

TEST(PeerRequestStagger, AnExchangeThatFailsMovesOnToTheAddressesLeft) {
  TestRuntime rt;
  RawPeer silent(rt, RawPeer::Mode::kSilent);
  RawPeer good(rt, RawPeer::Mode::kAnswer, frame_bytes(hello_of("good")));
  FakeConnector net;
  using K = Plan::Kind;
  // The silent peer connects first; the good one would connect later and
  // is abandoned then, so it is connected again once the exchange failed.
  net.plan(1, {K::kConnect, 100ms, silent.addr()});
  net.plan(2, {K::kConnect, 200ms, good.addr()});
  auto t = stagger_timings(50ms, 60s);
  t.exchange = 400ms;
  auto result = rt.run(peer_request({loopback(1), loopback(2)}, hello_of("me"), t, net.dialer()), 10s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(std::get<msg::Hello>(result->message).device.id, "good");
  EXPECT_EQ(net.events(), (std::vector<std::string>{"start 1", "start 2", "gave up 2", "start 2"}));
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_EQ(good.requests().size(), 1u);
}

TEST(PeerRequestStagger, ACallerThatGivesUpAbandonsEveryAttempt) {
  TestRuntime rt;
  FakeConnector net;
  net.plan(1, {Plan::Kind::kHang});
  net.plan(2, {Plan::Kind::kHang});
  // Made outside the coroutine: g++ 12 cannot build a braced list in one.
  const std::vector<app::SocketAddr> addrs{loopback(1), loopback(2)};
  const proto::Frame request = hello_of("me");
  auto bounded = [&]() -> asio::awaitable<bool> {
    auto r = co_await async::with_deadline(peer_request(addrs, request, stagger_timings(50ms, 60s), net.dialer()),
                                           300ms);
    co_return r.has_value();
  };
  EXPECT_FALSE(rt.run(bounded(), 10s)) << "the caller's deadline ended the request";
  ASSERT_TRUE(eventually([&] { return net.live() == 0; }));
  EXPECT_EQ(net.starts_then_sorted_ends(), (std::vector<std::string>{"start 1", "start 2", "gave up 1", "gave up 2"}));
}

}  // namespace
}  // namespace qf::test
