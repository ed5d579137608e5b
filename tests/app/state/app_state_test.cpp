#include "app/state/app_state.h"

#include <atomic>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_shell.h"
#include "support/files.h"
#include "support/state_init.h"
#include "support/test_clock.h"

using namespace std::chrono_literals;
using namespace qf::app;
using qf::test::TestClock;
using qf::test::TempFolder;

namespace {

AppStateInit init_for(const std::filesystem::path& data_dir, qf::Clock clock = qf::system_clock()) {
  AppStateInit init = qf::test::state_init(data_dir);
  init.clock = std::move(clock);
  return init;
}

TEST(AppState, StartsFromWhatSetupPrepared) {
  struct Case {
    bool sync;
    bool agents;
  };
  for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "sync " << c.sync << " agents " << c.agents);
    TempFolder dir;
    TestClock clock;
    AppStateInit init = init_for(dir.path(), clock.clock());
    init.config.sync_enabled = c.sync;
    init.config.agent_access = c.agents;
    AppState state(std::move(init));
    EXPECT_EQ(state.sync_enabled.load(), c.sync);
    EXPECT_EQ(state.agent_access.load(), c.agents);
    EXPECT_EQ(state.listen_port.load(), 0);
    EXPECT_EQ(state.data_dir, dir.path());
    EXPECT_EQ(state.clipboard_tx.get(), nullptr);
    EXPECT_TRUE(state.peers.lock()->empty());
  }
}

TEST(AppState, ThisDeviceRefCopiesIdNameAndPlatform) {
  TempFolder dir;
  AppState state(init_for(dir.path()));
  const auto ref = this_device_ref(state);
  EXPECT_EQ(ref, (qf::app::storage::DeviceRef{"0b1c2d3e-4f50-4617-8899-aabbccddeeff", "Laptop", "linux"}));
  EXPECT_EQ(this_device_ref(state), ref);
}

TEST(CheckSeenId, RemembersTwoHundredIdsByExactBytes) {
  TempFolder dir;
  AppState state(init_for(dir.path()));
  struct Step {
    std::string id;
    bool expected;
    const char* why;
  };
  const Step first_steps[] = {
      {"abc", true, "a new id"},
      {"abc", false, "the same id again"},
      {"ABC", true, "ids differing in case are different"},
      {" abc", true, "no trimming"},
      {"", true, "an empty id is recorded like any other"},
      {"", false, "and is then known"},
  };
  for (const auto& s : first_steps) {
    SCOPED_TRACE(s.why);
    EXPECT_EQ(check_seen_id(state, s.id), s.expected);
  }

  // Fill up to exactly 200 remembered ids: "abc" is still the oldest.
  const std::size_t known = state.seen_ids.lock()->size();
  for (std::size_t i = known; i < kMaxSeenIds; ++i) ASSERT_TRUE(check_seen_id(state, "id-" + std::to_string(i)));
  EXPECT_FALSE(check_seen_id(state, "abc"));
  // The 201st distinct id pushes out the oldest, which then counts as new.
  EXPECT_TRUE(check_seen_id(state, "the-201st"));
  EXPECT_EQ(state.seen_ids.lock()->size(), kMaxSeenIds);
  EXPECT_TRUE(check_seen_id(state, "abc"));
  EXPECT_FALSE(check_seen_id(state, "the-201st"));
}

TEST(AppState, TwoDevicesInOneProcessShareNothing) {
  TempFolder a_dir, b_dir;
  AppState a(init_for(a_dir.path()));
  AppState b(init_for(b_dir.path()));
  EXPECT_TRUE(check_seen_id(a, "x"));
  EXPECT_TRUE(check_seen_id(b, "x"));
  Peer p;
  p.id = "dev";
  upsert_peer(a, p);
  EXPECT_EQ(a.peers.lock()->size(), 1u);
  EXPECT_TRUE(b.peers.lock()->empty());
  a.state_notify.wake_one();
  EXPECT_FALSE(b.state_notify.wait_for(10ms));
  EXPECT_TRUE(a.state_notify.wait_for(0ms));
}

TEST(AppState, EachPartHasItsOwnLock) {
  TempFolder dir;
  AppState state(init_for(dir.path()));
  // While one part is held (the configuration, the outer lock, here), every
  // other part stays usable from another thread.
  auto config = state.config.lock();
  auto others = std::async(std::launch::async, [&] {
    check_seen_id(state, "id");
    Peer p;
    p.id = "dev";
    upsert_peer(state, p);
  });
  EXPECT_EQ(others.wait_for(5s), std::future_status::ready);
}

TEST(AppState, ClipboardSenderIsSetOnce) {
  WriteOnce<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(1));
  EXPECT_FALSE(cell.set(2));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 1);

  // Racing setters: exactly one wins and every reader sees its value.
  WriteOnce<int> raced;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { wins += raced.set(i) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  ASSERT_NE(raced.get(), nullptr);

  TempFolder dir;
  AppState state(init_for(dir.path()));
  auto [tx1, rx1] = qf::app::clipboard::make_clipboard_channel();
  auto [tx2, rx2] = qf::app::clipboard::make_clipboard_channel();
  EXPECT_TRUE(state.clipboard_tx.set(tx1));
  EXPECT_FALSE(state.clipboard_tx.set(tx2));
}

TEST(AppState, StateChangedGoesToEveryWindowWithNull) {
  qf::test::RecordingShell shell;
  emit_state_changed(shell);
  emit_state_changed(shell);
  EXPECT_EQ(shell.events(), (std::vector<qf::test::RecordedEvent>{{std::nullopt, "state-changed", "null"},
                                                                    {std::nullopt, "state-changed", "null"}}));
}

// The presence loop's shape: a cycle, then a wait on state_notify beside a
// timer. Two wakes during one busy cycle give one extra cycle, not two: the
// waits after the busy cycle are woken once, then the timer runs out.
TEST(AppState, TwoWakesWhileBusyGiveExactlyOneExtraCycle) {
  TempFolder dir;
  AppState state(init_for(dir.path()));
  std::promise<void> first_cycle_started;
  std::promise<void> woken_twice;
  std::vector<bool> waits;  // each wait: woken (true) or timed out
  std::thread loop([&] {
    first_cycle_started.set_value();
    woken_twice.get_future().wait();  // busy
    // Until a wait runs out of time: no wake is left over after it.
    for (bool woken = true; woken;) {
      woken = state.state_notify.wait_for(20ms);
      waits.push_back(woken);
    }
  });
  first_cycle_started.get_future().wait();
  state.state_notify.wake_one();
  state.state_notify.wake_one();
  woken_twice.set_value();
  loop.join();
  EXPECT_EQ(waits, (std::vector<bool>{true, false}));
}

// Many threads on one state at once: every part keeps its invariants and
// nothing deadlocks when the lock order is kept (configuration outer, peer
// table inside). Meant for the sanitizer build as much as for the plain one.
TEST(AppState, StressManyThreadsAcrossParts) {
  TempFolder dir;
  AppState state(init_for(dir.path()));
  qf::test::RecordingShell shell;
  constexpr int kThreads = 6;
  constexpr int kRounds = 400;
  std::atomic<int> new_ids{0};
  std::atomic<int> woken{0};
  std::atomic<bool> done{false};
  // A module's broadcast signal (as chat keeps one) used beside the state's parts.
  BroadcastSignal changed;

  std::thread waiter([&] {
    while (!done) woken += state.state_notify.wait_for(5ms) ? 1 : 0;
  });
  std::thread broadcaster([&] {
    while (!done) {
      auto reg = changed.register_waiter();
      (void)reg.wait_for(2ms);
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kRounds; ++i) {
        // Ids overlap between threads so duplicates are common.
        if (check_seen_id(state, "id-" + std::to_string(rng() % 300))) ++new_ids;
        Peer p;
        p.id = "dev-" + std::to_string(rng() % 8);
        p.source = (rng() % 2) ? "mdns" : "manual";
        p.addrs = {SocketAddr{asio::ip::address_v4(rng()), static_cast<std::uint16_t>(rng() % 4), 0}};
        upsert_peer(state, p);
        (void)peer_is_online(state, p.id);
        if (i % 10 == 0) {
          auto config = state.config.lock();
          auto peers = state.peers.lock();  // the allowed nesting
          config->manual_peers.assign(1, std::to_string(peers->size()));
        }
        state.state_notify.wake_one();
        changed.wake_all();
        state.listen_port.store(static_cast<std::uint16_t>(i));
        emit_state_changed(shell);
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  state.state_notify.wake_one();
  waiter.join();
  broadcaster.join();

  const auto seen = state.seen_ids.snapshot();
  EXPECT_LE(seen.size(), kMaxSeenIds);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_GE(new_ids.load(), 300);
  for (const auto& [id, p] : state.peers.snapshot()) {
    EXPECT_LE(p.addrs.size(), kMaxPeerAddrs) << id;
    EXPECT_EQ(id, p.id);
  }
  EXPECT_GT(woken.load(), 0);
  EXPECT_EQ(shell.count("state-changed"), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
