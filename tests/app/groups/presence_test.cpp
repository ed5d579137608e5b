// Presence greetings and membership records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/discovery/app_state_sink.h"
#include "app/groups/groups.h"
#include "app/transport/relay_road.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/relay_router.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::groups::upsert_group_member;

app::groups::InnerFrame greeting_of(TestDevice& d) {
  return std::make_shared<const proto::Frame>(proto::Frame{msg::Hello{d.state->me, d.port()}, {}});
}

TEST(EveryEighth, CountedOnTheValueBeforeTheIncrement) {
  std::vector<std::uint64_t> hits;
  for (std::uint64_t before = 0; before < 24; ++before) {
    if (app::groups::is_every_eighth(before)) hits.push_back(before);
  }
  // Rounds 8, 16 and 24 counted from 1.
  EXPECT_EQ(hits, (std::vector<std::uint64_t>{7, 15, 23}));
}

class Presence : public ::testing::Test {
 protected:
  TestRuntime rt;
  TestClock wall;  // A's
  TestDevice a{rt, "dev-a", "Ay", short_timings(), wall.clock()};
  TestDevice b{rt, "dev-b", "Bee"};

  void SetUp() override {
    a.install_groups();
    b.install_groups();
    a.listen();
    b.listen();
    make_shared_group("g", "Home", {&a, &b});
    app::groups::seed_peers_from_groups(*a.state);
  }

  app::groups::SendTarget target_b() { return app::groups::group_send_targets(*a.state, "g").at(0); }

  bool probe(bool every_eighth) {
    return rt.run(app::groups::presence_probe_task(a.handle(), target_b(), greeting_of(a), every_eighth));
  }

  // B greets A as a presence round of B's does.
  void b_greets_a() {
    auto to_a = app::groups::group_send_targets(*b.state, "g").at(0);
    auto accepted = rt.run(app::groups::sealed_send(b.handle(), std::move(to_a), greeting_of(b)));
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
  }

  // True once what a probe started has ended: A's sends, then the answers
  // B started while it handled them (before it acknowledged them).
  bool sends_ended() {
    return eventually([&] { return a.app_runtime->task_count() == 0; }) &&
           eventually([&] { return b.app_runtime->task_count() == 0; });
  }

  // Gives B an appearance in the shared group that is newer than A's, so
  // that every appearance B receives from A leaves a trace: A's is older,
  // B answers, and A's "appearance-changed" counts B's answers.
  void share_appearance() {
    for (auto* d : {&a, &b}) {
      auto config = d->state->config.lock();
      config->appearance_group = "g";
      config->appearance = d == &a ? "a-look" : "b-look";
      config->appearance_at = d == &a ? 100 : 200;
    }
  }
};

// A device comes online by its own sealed messages; an ack to A's greeting,
// which anyone at the address (or the relay) can write, is no sign of it.
// It goes offline once nobody answers and its last message is 45 s old.
TEST_F(Presence, OnlineByItsOwnMessagesNeverByAnAck) {
  a.state->config.lock()->aliases["dev-b"] = "Kitchen PC";

  EXPECT_FALSE(probe(false)) << "B acknowledged A's greeting";
  EXPECT_FALSE(app::peer_is_online(*a.state, "dev-b"));
  EXPECT_EQ(a.shell.count("pet-event"), 0u);

  b_greets_a();
  EXPECT_TRUE(app::peer_is_online(*a.state, "dev-b")) << "B's own greeting";
  auto pets = a.shell.events_named("pet-event");
  ASSERT_EQ(pets.size(), 1u);
  EXPECT_EQ(pets[0].label, std::optional<std::string>("pet"));
  EXPECT_EQ(pets[0].payload, R"({"kind":"online","name":"Kitchen PC","text":""})");

  EXPECT_FALSE(probe(false)) << "still online";
  EXPECT_EQ(a.shell.count("pet-event"), 1u);

  b.stop();
  EXPECT_FALSE(probe(false)) << "no answer, but B greeted moments ago";
  wall.advance(45'000);
  EXPECT_TRUE(probe(false)) << "no answer and nothing of B's for 45 s: the round shows B offline";
  EXPECT_EQ(a.shell.count("pet-event"), 1u) << "going offline posts nothing";
  EXPECT_FALSE(app::peer_is_online(*a.state, "dev-b"));
  EXPECT_FALSE(probe(false)) << "still offline";
}

// Anyone on the network can announce a member's id with addresses of its
// choosing. While B has proved itself somewhere A does not try them, and
// B's saved record and A's file take an address only once B has greeted A
// from it, under the group's key.
TEST_F(Presence, AnAnnouncedAddressIsSavedOnlyOnceTheMemberGreetsFromThere) {
  auto b_saved = [&] {
    auto config = a.state->config.lock();
    return app::storage::find_group(*config, "g")->members.at(1).addrs;
  };
  const std::vector<std::string> before{"127.0.0.1:1"};
  {
    auto config = a.state->config.lock();
    app::storage::find_group(*config, "g")->members.at(1).addrs = before;
    ASSERT_TRUE(config.unlock_and_save());
  }
  const std::string file_before = read_file(a.folder / "config.json");

  app::discovery::AppStateSink sink(*a.state, a.shell);
  app::discovery::FoundDevice announced;
  announced.id = "dev-b";
  announced.name = "Bee";
  announced.platform = "linux";
  announced.full_name = app::discovery::full_service_name("dev-b");
  announced.addrs = {{asio::ip::make_address_v4("127.0.0.9"), 9}, {asio::ip::make_address_v4("127.0.0.10"), 10}};
  sink.device_resolved(announced);
  const auto tried = target_b().addrs;
  EXPECT_EQ(tried, std::vector<app::SocketAddr>{*app::parse_socket_addr("127.0.0.1:1")})
      << "only where B proved itself";
  EXPECT_EQ(b_saved(), before);
  ASSERT_TRUE(a.state->config.finish_saves(10s));
  EXPECT_EQ(read_file(a.folder / "config.json"), file_before);

  // B greets A: the address B greeted from (its connection's IP, its
  // listener's port) goes first, saved; the announced ones never.
  auto to_a = app::groups::group_send_targets(*b.state, "g").at(0);
  auto accepted = rt.run(app::groups::sealed_send(b.handle(), std::move(to_a), greeting_of(b)));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  const std::vector<std::string> greeted{app::format_socket_addr(b.addr()), "127.0.0.1:1"};
  EXPECT_EQ(b_saved(), greeted);
  ASSERT_TRUE(a.state->config.finish_saves(10s));
  auto in_file = app::storage::deserialize_config(read_file(a.folder / "config.json"));
  ASSERT_TRUE(in_file.has_value());
  EXPECT_EQ(app::storage::find_group(*in_file, "g")->members.at(1).addrs, greeted);
}

TEST_F(Presence, ComingOnlineCatchesTheDeviceUp) {
  share_appearance();
  b_greets_a();
  // B was sent A's appearance, found it older and answered with its own.
  EXPECT_TRUE(a.shell.wait_for_count("appearance-changed", 1, 10s));
  EXPECT_EQ(a.state->config.snapshot().appearance, "b-look");
}

TEST_F(Presence, EveryEighthRoundCatchesUpOnlineDevicesAgain) {
  // Both online to each other, the catch-ups of coming online ended.
  b_greets_a();
  EXPECT_FALSE(probe(false));
  ASSERT_TRUE(sends_ended());
  share_appearance();
  a.shell.clear();

  EXPECT_FALSE(probe(false));
  ASSERT_TRUE(sends_ended());
  EXPECT_EQ(a.shell.count("appearance-changed"), 0u) << "an ordinary round sends nothing more";

  EXPECT_FALSE(probe(true));
  EXPECT_TRUE(a.shell.wait_for_count("appearance-changed", 1, 10s)) << "the eighth round catches up";
}

TEST_F(Presence, LoopGreetsEveryRoundAndWakesEarly) {
  // A device that answers every greeting with ack ok and counts them: an
  // ack brings no device online.
  RawPeer counter(rt, RawPeer::Mode::kAnswer, frame_bytes({msg::Ack{true, std::nullopt}, {}}));
  {
    auto config = a.state->config.lock();
    config->groups.at(0).members.push_back(
        app::storage::Member{"dev-z", "Zed", "linux", {app::format_socket_addr(counter.addr())}, ""});
  }
  app::groups::seed_peers_from_groups(*a.state);
  a.options.timings.presence_period = std::chrono::hours(1);
  a.app_runtime->spawn("presence", app::groups::presence_loop(a.handle()));

  auto wait_accepted = [&](int n) {
    eventually([&] { return counter.accepted() >= n; });
    return counter.accepted();
  };
  EXPECT_EQ(wait_accepted(1), 1);
  // Back in its wait: a round that did not wait for the period would have
  // begun instead.
  ASSERT_TRUE(eventually([&] { return a.state->state_notify.waiting() == 1; }));
  EXPECT_EQ(counter.accepted(), 1) << "the next round waits for the period";
  EXPECT_EQ(a.shell.count("pet-event"), 0u) << "acks bring nobody online";

  a.state->state_notify.wake_one();
  EXPECT_EQ(wait_accepted(2), 2);
  ASSERT_TRUE(eventually([&] { return a.state->state_notify.waiting() == 1; }));
  EXPECT_EQ(a.shell.count("pet-event"), 0u);
}

TEST_F(Presence, LoopWithNobodyToGreetJustWaits) {
  a.state->config.lock()->groups.clear();
  a.options.timings.presence_period = std::chrono::hours(1);
  a.app_runtime->spawn("presence", app::groups::presence_loop(a.handle()));
  // Three rounds: a wake takes the loop off its wait at once, so it is
  // back there only when the round has ended.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(eventually([&] { return a.state->state_notify.waiting() == 1; }));
    a.state->state_notify.wake_one();
  }
  ASSERT_TRUE(eventually([&] { return a.state->state_notify.waiting() == 1; }));
  EXPECT_EQ(a.shell.count("state-changed"), 0u);
  EXPECT_EQ(a.shell.count("pet-event"), 0u);
}

// ---------------------------------------------------------------------------
// A device that has just joined through this one

// The inviter's loop, with an old member and a device that has just joined
// through it; both answer every greeting, but the joiner would refuse one
// in earnest until it has stored the group.
class PresenceAfterAJoin : public ::testing::Test {
 public:  // the steps below reach the fixture through a reference
  TestRuntime rt;
  TestClock wall;
  TestDevice a{rt, "dev-a", "Ay", short_timings(), wall.clock()};
  RawPeer old_member{rt, RawPeer::Mode::kAnswer, frame_bytes({msg::Ack{true, std::nullopt}, {}})};
  RawPeer joiner{rt, RawPeer::Mode::kAnswer, frame_bytes({msg::Ack{true, std::nullopt}, {}})};
  const msg::DeviceInfo joiner_info{"dev-j", "Joiner", "linux", ""};
  static constexpr auto kWait = std::chrono::seconds(60);
  int rounds = 0;

  void SetUp() override {
    make_shared_group("g", "Home", {&a});
    a.state->config.lock()->groups.at(0).members.push_back(
        app::storage::Member{"dev-o", "Old", "linux", {app::format_socket_addr(old_member.addr())}, ""});
    app::groups::seed_peers_from_groups(*a.state);
    // What the inviter does when the join completes.
    app::groups::upsert_group_member(a.handle(), "g", joiner_info, joiner.addr(),
                                     app::groups::CatchUp::kAtFirstGreeting);
    a.options.timings.presence_period = std::chrono::hours(1);
    a.options.timings.first_greeting_wait = kWait;
    a.app_runtime->spawn("presence", app::groups::presence_loop(a.handle()));
  }

  struct Step {
    const char* why;
    std::function<void(PresenceAfterAJoin&)> before;
    int joiner_greetings;  // so far, once the round has ended
  };
  template <std::size_t N>
  void run(const Step (&steps)[N]) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.why);
      if (step.before) step.before(*this);
      EXPECT_EQ(joiner_greetings_after_a_round(), step.joiner_greetings);
    }
  }

  // Waits for the end of the next round (the first one starts by itself)
  // and answers how often the joiner has been greeted by then. The old
  // member's greeting shows the round ran; the loop back in its wait shows
  // every greeting of the round has ended.
  int joiner_greetings_after_a_round() {
    if (rounds > 0) a.state->state_notify.wake_one();
    ++rounds;
    EXPECT_TRUE(eventually([&] { return old_member.accepted() == rounds; })) << "round " << rounds;
    EXPECT_TRUE(eventually([&] { return a.state->state_notify.waiting() == 1; }));
    return joiner.accepted();
  }
};

TEST_F(PresenceAfterAJoin, ItsOwnGreetingEndsTheWait) {
  const Step steps[] = {
      {"the first round after the join leaves the joiner out", nullptr, 0},
      {"so does a round a moment later", [](auto& t) { t.wall.advance(1'000); }, 0},
      {"its greeting shows it holds the group: the next round greets it",
       [](auto& t) { app::groups::greeting_received(t.a.handle(), "g", t.joiner_info, t.joiner.addr()); }, 1},
      {"and so does every round after", nullptr, 2},
  };
  run(steps);
}

TEST_F(PresenceAfterAJoin, OrTheWaitRunsOut) {
  const Step steps[] = {
      {"the first round after the join leaves the joiner out", nullptr, 0},
      {"so does a round just before the wait is over",
       [](auto& t) { t.wall.advance(std::chrono::milliseconds(kWait).count() - 1); }, 0},
      {"once it is over the joiner is greeted without having greeted", [](auto& t) { t.wall.advance(1); }, 1},
  };
  run(steps);
}

// ---------------------------------------------------------------------------
// Catch-ups owed to devices reached through the relay

class PresenceThroughTheRelay : public ::testing::Test {
 public:  // the steps below reach the fixture through a reference
  TestRuntime rt;
  RelayRouter router;
  TestDevice a{rt, "dev-a", "Ay"};
  TestDevice b{rt, "dev-b", "Bee"};
  std::map<TestDevice*, std::shared_ptr<std::atomic<int>>> catch_ups;

  void SetUp() override {
    for (TestDevice* d : {&a, &b}) {
      // Neither listens: the relay is the only road.
      d->join_relay(router);
      auto count = std::make_shared<std::atomic<int>>(0);
      catch_ups[d] = count;
      app::groups::set_chat_follow_ups(
          *d->state,
          [count](app::AppHandle, app::groups::SendTarget) -> asio::awaitable<void> {
            ++*count;
            co_return;
          },
          {});
    }
    make_shared_group("g", "Home", {&a, &b});
    app::groups::seed_peers_from_groups(*a.state);
    app::groups::seed_peers_from_groups(*b.state);
  }

  // A greets B as a presence round does; answers whether the greeting got
  // through.
  bool greet_b() {
    const auto before = router.requests().size();
    auto target = app::groups::group_send_targets(*a.state, "g").at(0);
    auto greeting = std::make_shared<const proto::Frame>(proto::Frame{msg::Hello{a.state->me, 0}, {}});
    rt.run(app::groups::presence_probe_task(a.handle(), target, greeting, false));
    EXPECT_GT(router.requests().size(), before) << "the greeting went through the relay";
    return a.state->peers.lock()->at("dev-b").last_ok.value_or(false);
  }

  // The catch-ups each device started, once everything they started has
  // ended.
  std::pair<int, int> counts() {
    EXPECT_TRUE(eventually([&] { return a.app_runtime->task_count() == 0 && b.app_runtime->task_count() == 0; }));
    return {catch_ups[&a]->load(), catch_ups[&b]->load()};
  }
};

TEST_F(PresenceThroughTheRelay, ALoginOrAnOutageSinceTheLastCatchUpStartsAnother) {
  struct Step {
    const char* why;
    std::function<void(PresenceThroughTheRelay&)> before;
    bool delivered;
    std::pair<int, int> catch_ups;  // started so far by A and by B
  };
  const Step steps[] = {
      {"first greetings: both come online and catch up",
       [](PresenceThroughTheRelay& t) {
         auto target = app::groups::group_send_targets(*t.b.state, "g").at(0);
         auto greeting = std::make_shared<const proto::Frame>(proto::Frame{msg::Hello{t.b.state->me, 0}, {}});
         ASSERT_TRUE(t.rt.run(app::groups::sealed_send(t.b.handle(), target, greeting)).has_value());
       },
       true,
       {1, 1}},
      {"nothing new: nobody catches up again", nullptr, true, {1, 1}},
      {"A's relay connection logged in again: A catches up, B has no reason to",
       [](PresenceThroughTheRelay& t) {
         t.router.set_connected("dev-a", false);
         t.router.set_connected("dev-a", true);
       },
       true,
       {2, 1}},
      {"B is away: the greeting fails, nobody catches up",
       [](PresenceThroughTheRelay& t) { t.router.set_connected("dev-b", false); }, false, {2, 1}},
      // A's last request failed (and B went offline there); B still counts
      // A as online, but its connection is new since it last caught A up.
      {"B is back", [](PresenceThroughTheRelay& t) { t.router.set_connected("dev-b", true); }, true, {3, 2}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    if (step.before) step.before(*this);
    EXPECT_EQ(greet_b(), step.delivered);
    EXPECT_EQ(counts(), step.catch_ups);
  }
}

TEST_F(PresenceThroughTheRelay, AJoinerIsCaughtUpAtItsFirstGreetingNotBefore) {
  // What the inviter does when the join completes: B is a member, and
  // online, before it has stored the group.
  app::groups::upsert_group_member(a.handle(), "g", b.state->me, std::nullopt,
                                   app::groups::CatchUp::kAtFirstGreeting);
  EXPECT_TRUE(app::peer_is_online(*a.state, "dev-b"));
  EXPECT_EQ(counts().first, 0) << "no catch-up the joiner would refuse";

  // B's first greeting reaches A: now B can answer.
  auto target = app::groups::group_send_targets(*b.state, "g").at(0);
  auto greeting = std::make_shared<const proto::Frame>(proto::Frame{msg::Hello{b.state->me, 0}, {}});
  rt.run(app::groups::presence_probe_task(b.handle(), target, greeting, false));
  EXPECT_EQ(counts(), (std::pair<int, int>{1, 1}));
  rt.run(app::groups::presence_probe_task(b.handle(), target, greeting, false));
  EXPECT_EQ(counts(), (std::pair<int, int>{1, 1})) << "once only";
}

TEST(PresenceCatchUps, OneCatchUpPerDeviceAndGroupAtATime) {
  // Two greetings that cross (this device's accepted, the other's received)
  // may both find a catch-up owed: the second, started while the first
  // still runs, would ask for the same items again.
  TestRuntime rt;
  TestDevice a{rt, "dev-a", "Ay"};
  TestDevice b{rt, "dev-b", "Bee"};
  auto started = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  app::groups::set_chat_follow_ups(
      *a.state,
      [started, release](app::AppHandle, app::groups::SendTarget) -> asio::awaitable<void> {
        ++*started;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (!release->load()) {
          pause.expires_after(std::chrono::milliseconds(5));
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      {});
  make_shared_group("g", "Home", {&a, &b});
  app::groups::seed_peers_from_groups(*a.state);

  app::groups::sync_with_device(a.handle(), "dev-b");
  ASSERT_TRUE(eventually([&] { return started->load() == 1; }));
  app::groups::sync_with_device(a.handle(), "dev-b");
  // The second call has spawned whatever it would: the task count says so.
  release->store(true);
  ASSERT_TRUE(eventually([&] { return a.app_runtime->task_count() == 0; }));
  EXPECT_EQ(started->load(), 1) << "started while the first one ran";

  app::groups::sync_with_device(a.handle(), "dev-b");
  ASSERT_TRUE(eventually([&] { return a.app_runtime->task_count() == 0; }));
  EXPECT_EQ(started->load(), 2) << "once the first has ended, a new one runs";
}

// ---------------------------------------------------------------------------
// Membership records

class Membership : public ::testing::Test {
 protected:
  TestRuntime rt;
  TestDevice me{rt, "dev-me", "Me"};
  msg::DeviceInfo other{"dev-o", "Other", "linux", std::string(64, 'b')};

  void SetUp() override {
    app::storage::Group g;
    g.id = "g";
    g.name = "Home";
    g.key = std::string(44, 'A');
    g.members = {app::storage::Member{"dev-o", "Other", "linux", {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"}, other.dh}};
    app::storage::Group dm = g;
    dm.id = "dm-x";
    dm.name = "Other";
    dm.direct = true;
    me.state->config.lock()->groups = {g, dm};
  }

  app::storage::Member stored(std::size_t group = 0) { return me.state->config.lock()->groups.at(group).members.at(0); }
  bool saved() { return std::filesystem::exists(me.folder.path() / "config.json"); }
  void forget_file() { std::filesystem::remove(me.folder.path() / "config.json"); }
};

TEST_F(Membership, AddressesMostRecentFirstAtMostFour) {
  struct Case {
    const char* why;
    std::string addr;
    std::vector<std::string> expected;
    bool saves;
  };
  const Case cases[] = {
      {"already first: nothing to save", "10.0.0.1:1", {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"}, false},
      {"known further back moves to the front", "10.0.0.3:3", {"10.0.0.3:3", "10.0.0.1:1", "10.0.0.2:2"}, true},
      {"new one goes first", "10.0.0.4:4", {"10.0.0.4:4", "10.0.0.3:3", "10.0.0.1:1", "10.0.0.2:2"}, true},
      {"a fifth pushes the oldest out", "[fe80::1]:5", {"[fe80::1]:5", "10.0.0.4:4", "10.0.0.3:3", "10.0.0.1:1"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    forget_file();
    upsert_group_member(me.handle(), "g", other, app::parse_socket_addr(c.addr));
    EXPECT_EQ(stored().addrs, c.expected);
    // Saved soon, not at once: the quit's last write holds it.
    ASSERT_TRUE(me.state->config.finish_saves(10s));
    EXPECT_EQ(saved(), c.saves);
  }
}

TEST_F(Membership, NameKeyAndDirectGroupName) {
  struct Case {
    const char* why;
    std::string name;
    std::string dh;
    std::string expected_name;
    std::string expected_dh;
    bool saves;
  };
  const Case cases[] = {
      {"same as stored", "Other", other.dh, "Other", other.dh, false},
      {"empty key announced: stored key kept", "Other", "", "Other", other.dh, false},
      {"new key replaces", "Other", std::string(64, 'c'), "Other", std::string(64, 'c'), true},
      {"rename keeps the key when none announced", "Renamed", "", "Renamed", std::string(64, 'c'), true},
      {"direction controls go before the names are compared", "\u2067Re\u202Enamed\u200F", "", "Renamed",
       std::string(64, 'c'), false},
      {"a name is cut as the peer table cuts it", std::string(100, 'n'), "", std::string(64, 'n'),
       std::string(64, 'c'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    forget_file();
    msg::DeviceInfo d = other;
    d.name = c.name;
    d.dh = c.dh;
    upsert_group_member(me.handle(), "g", d, std::nullopt);
    upsert_group_member(me.handle(), "dm-x", d, std::nullopt);
    EXPECT_EQ(stored().name, c.expected_name);
    EXPECT_EQ(stored().dh, c.expected_dh);
    EXPECT_EQ(saved(), c.saves);
    auto groups = me.state->config.snapshot().groups;
    EXPECT_EQ(groups.at(0).name, "Home") << "an ordinary group keeps its name";
    EXPECT_EQ(groups.at(1).name, c.expected_name) << "a direct group follows the device's name";
    EXPECT_EQ(me.state->peers.lock()->at("dev-o").name, c.expected_name);
  }
}

TEST_F(Membership, DirectGroupOfAContactKeepsItsName) {
  me.state->config.lock()->groups.at(1).contact = app::storage::ContactLink{"me", "them", "", {}, {}};
  msg::DeviceInfo d = other;
  d.name = "Renamed";
  upsert_group_member(me.handle(), "dm-x", d, std::nullopt);
  EXPECT_EQ(me.state->config.snapshot().groups.at(1).name, "Other");
}

TEST_F(Membership, NewMemberAppendedAndPeerMarkedAlive) {
  msg::DeviceInfo fresh{"dev-n", "New", "linux", ""};
  upsert_group_member(me.handle(), "g", fresh, app::parse_socket_addr("10.1.1.1:47845"));
  auto members = me.state->config.snapshot().groups.at(0).members;
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1], (app::storage::Member{"dev-n", "New", "linux", {"10.1.1.1:47845"}, ""}));
  EXPECT_TRUE(saved());

  auto peer = me.state->peers.lock()->at("dev-n");
  EXPECT_EQ(peer.source, "group");
  EXPECT_EQ(peer.addrs, std::vector<app::SocketAddr>{*app::parse_socket_addr("10.1.1.1:47845")});
  EXPECT_NE(peer.online_at, 0u);
  EXPECT_EQ(peer.online_at, peer.presence_at);
  EXPECT_EQ(me.shell.count("state-changed"), 1u);

  // Alive already and nothing changed: no event.
  upsert_group_member(me.handle(), "g", fresh, std::nullopt);
  EXPECT_EQ(me.shell.count("state-changed"), 1u);
}

TEST_F(Membership, UnknownGroupStillRefreshesThePeerTable) {
  upsert_group_member(me.handle(), "nope", other, std::nullopt);
  EXPECT_FALSE(saved());
  EXPECT_TRUE(app::peer_is_online(*me.state, "dev-o"));
  EXPECT_EQ(me.shell.count("state-changed"), 1u) << "it was not online before";
}

}  // namespace
}  // namespace qf::test
