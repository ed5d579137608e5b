// A local copy going out: the program's clipboard host records it, builds
// the clip once and starts one delivery per device of the clipboard-sharing
// groups; each delivery logs its failure and refreshes the interface.
#include "app/clipsync/clip_delivery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/clipsync/clipsync.h"
#include "app/runtime/runtime.h"
#include "app/state/notices.h"
#include "core/crypto/aead.h"
#include "core/crypto/sha256.h"
#include "core/log/log.h"
#include "support/eventually.h"
#include "support/relay_router.h"
#include "support/test_device.h"

namespace {

using namespace qf;
using namespace qf::app;
using namespace std::chrono_literals;
using test::TestDevice;
using test::eventually;
using test::TestRuntime;

using test::kIdA;
using test::kIdB;
using test::kIdC;
using test::kIdD;

// What a receiving device saw: each envelope opened with the key of the
// group it names.
struct Opened {
  // Group and sender as the outer envelope states them; the frame below is what decryption
  // yielded, so a test can tell which group's envelope carried the clip.
  std::string group;
  std::string from;
  proto::Frame inner;
};

// Stands in for the group layer on receiving devices. Handlers append while the test body polls,
// so both go through the mutex.
class Inbox {
 public:
  void listen_on(TestDevice& device, transport::Way way = transport::Way::kDirect) {
    device.host.inbox.add<msg::Sealed>(way, [this, &device](transport::Delivery d)
                                                -> asio::awaitable<transport::Answer> {
      const auto& sealed = std::get<msg::Sealed>(d.message);
      const crypto::ByteView payload = d.payload;
      std::optional<crypto::Key32> key;
      {
        // The config lock covers only the key lookup and is released before the payload is opened.
        // The key comes from the group the envelope names, so a clip sealed with another group's
        // key would not open.
        auto config = device.state->config.lock();
        if (const auto* g = app::storage::find_group(*config, sealed.group)) key = groups::decode_group_key(g->key);
      }
      // The associated data is rebuilt from the envelope's group and sender. Opening therefore
      // succeeds only if both are the values the sender sealed with.
      auto plain = crypto::aead_open(*key, crypto::sealed_aad(sealed.group, sealed.from), payload);
      EXPECT_TRUE(plain.has_value());
      auto inner = proto::decode_frame(*plain);
      EXPECT_TRUE(inner.has_value());
      {
        std::lock_guard lock(mu_);
        // Filed under the receiving device's id, not the sender's. This happens before the
        // acknowledgement below, so once a sender has its answer the entry can already be read.
        opened_[device.state->me.id].push_back({sealed.group, sealed.from, *inner});
      }
      co_return proto::Frame{msg::Ack{true, std::nullopt}, {}};
    });
  }
  // Returns a copy, so callers can inspect it without the lock. A device that received nothing
  // gives an empty list.
  std::vector<Opened> at(const std::string& device_id) {
    std::lock_guard lock(mu_);
    return opened_[device_id];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Opened>> opened_;
};

// A shares "home" (clipboard on) with B and D, and "work" with B and C;
// "quiet" (clipboard off) holds A and C only.
class Delivery : public ::testing::Test {
 protected:
  // Handlers are registered before the listeners open, so no request can arrive without one. D
  // gets neither.
  void SetUp() override {
    inbox.listen_on(b);
    inbox.listen_on(c);
    b.listen();
    c.listen();
  }

  // The id and time are fixed, so two calls with the same text give equal metadata; the first test
  // relies on this when it compares what arrived with a freshly built clip. The hash is taken
  // after the payload is set.
  app::clipboard::OutgoingClip text_clip(std::string text) {
    app::clipboard::OutgoingClip clip;
    clip.meta.id = "5e1b7a00-0000-4000-8000-000000000001";
    clip.meta.kind = msg::ClipKind::kText;
    clip.meta.created_at = 1'700'000'000'000;
    clip.payload = crypto::Bytes(text.begin(), text.end());
    clip.meta.sha256 = crypto::sha256_hex(clip.payload);
    return clip;
  }

  // Declared before the devices that are built on it, so it is destroyed after them.
  TestRuntime rt;
  TestDevice a{rt, kIdA, "A"};
  TestDevice b{rt, kIdB, "B"};
  TestDevice c{rt, kIdC, "C"};
  // D never listens: its stored address refuses connections.
  TestDevice d{rt, kIdD, "D"};
  Inbox inbox;
};

TEST_F(Delivery, EachClipboardDeviceGetsTheClipOnceAndOneFailureIsLogged) {
  // "home" is created before "work", and that order decides which group's envelope reaches B, who
  // is in both.
  test::make_shared_group("home", "Дом", {&a, &b, &d});
  test::make_shared_group("work", "Работа", {&a, &b, &c});
  {
    auto config = a.state->config.lock();
    // The last member of "home" is D, as listed above. Only A's config changes, and the lock ends
    // with this block.
    config->groups[0].members.back().addrs = {"127.0.0.1:1"};
  }
  // Peer entries are filled from the saved groups, so this comes after the groups are complete.
  // The last checks of this test read those entries.
  groups::seed_peers_from_groups(*a.state);
  test::LogCapture log("clipsync", "%l|%v");
  clipsync::GroupClipboardHost host(a.handle());
  int builds = 0;
  host.share_local_clip([&]() -> std::optional<app::clipboard::OutgoingClip> {
    ++builds;
    return text_clip("hello");
  });
  EXPECT_EQ(builds, 1);

  // Three deliveries are expected: B, C and D. B counts once despite its two groups, and D's
  // failure refreshes the interface too.
  ASSERT_TRUE(a.shell.wait_for_count("state-changed", 3, 10s)) << "one refresh per delivery";
  for (const auto* id : {kIdB, kIdC}) {
    SCOPED_TRACE(id);
    auto got = inbox.at(id);
    ASSERT_EQ(got.size(), 1u) << "a device in two groups is reached once";
    EXPECT_EQ(got[0].from, kIdA);
    const auto* clip = std::get_if<msg::Clip>(&got[0].inner.message);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->from, a.state->me);
    EXPECT_EQ(clip->meta, text_clip("hello").meta);
    EXPECT_EQ(std::string(got[0].inner.payload.begin(), got[0].inner.payload.end()), "hello");
  }
  EXPECT_EQ(inbox.at(kIdB)[0].group, "home") << "through the first group that lists it";
  EXPECT_EQ(inbox.at(kIdC)[0].group, "work");

  ASSERT_TRUE(test::eventually([&] { return a.app_runtime->task_count() == 0; })) << "the sends have ended";
  // Counted again now that no task is left: the wait above is met at three, and a fourth refresh
  // could still have followed.
  EXPECT_EQ(a.shell.count("state-changed"), 3u);
  std::vector<std::string> warns;
  for (const auto& l : log.lines())
    if (l.rfind("warning|", 0) == 0) warns.push_back(l);
  ASSERT_EQ(warns.size(), 1u);
  // Only the start is compared, because the detail after the parenthesis depends on the connection
  // error.
  EXPECT_EQ(warns[0].rfind("warning|send to D failed: не в сети (", 0), 0u) << warns[0];
  // The outcomes the refresh makes visible are in the peer entries.
  auto peers = a.state->peers.lock();
  EXPECT_EQ((*peers)[kIdB].last_ok, std::optional<bool>(true));
  EXPECT_EQ((*peers)[kIdC].last_ok, std::optional<bool>(true));
  EXPECT_EQ((*peers)[kIdD].last_ok, std::optional<bool>(false));
}

// A large copy to a whole group. On direct connections each device's copy
// is sealed while it is written, so no sealed copy is ever held, and a
// device that takes the request and never reads holds nobody up. Through
// the relay, which takes frames whole, the sealed copies take turns: no more
// than the bound exist at once, however many devices there are.
TEST(LargeDelivery, SealedWhileWrittenOrInTurnsAndAStalledDeviceHoldsNobodyUp) {
  struct Case {
    const char* why;
    // Devices that read their copy. The stalled one comes on top: the first case has three
    // receivers and four deliveries.
    int receiving;
    bool stalled_first;
    bool through_relay;
    // A floor for the peak count. One in the relay case proves that sealed copies were really made
    // and counted, without which the upper bound would hold trivially.
    unsigned most_sealed_copies_at_least;
  };
  const Case cases[] = {
      {"a device that stalls is first in line", 3, true, false, 0},
      {"eight devices", 8, false, false, 0},
      {"eight devices through the relay", 8, false, true, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    TestRuntime rt;
    test::RelayRouter router;
    // The stalled request would last ten minutes: the others must not wait
    // for that. Eight large copies at once take a while on a busy machine,
    // so no receiving side gives up on a copy it is reading either.
    transport::Timings timings = test::short_timings();
    timings.exchange = 10min;
    timings.inbound_read = 10min;
    TestDevice a{rt, kIdA, "A", timings};
    std::vector<std::unique_ptr<TestDevice>> others;
    Inbox inbox;
    std::vector<TestDevice*> members{&a};
    std::optional<test::RawPeer> stalled;
    if (k.stalled_first) {
      // The raw peer supplies the port that accepts and stays silent, while the TestDevice added
      // next supplies only the identity. Being added first makes it members[1] after A, and the
      // front of others.
      stalled.emplace(rt, test::RawPeer::Mode::kSilent);
      others.push_back(std::make_unique<TestDevice>(rt, kIdD, "Stalled"));
      members.push_back(others.back().get());
    }
    if (k.through_relay) a.join_relay(router);
    for (int i = 0; i < k.receiving; ++i) {
      // The index fills the first block of the id, so 3 gives e0000003-0000-4000-8000-000000000000
      // and each device is distinct.
      const std::string id = fmt::format("e{:07d}-0000-4000-8000-000000000000", i);
      others.push_back(std::make_unique<TestDevice>(rt, id, fmt::format("E{}", i), timings));
      if (k.through_relay) {
        // Joining installs the group layer's own envelope handler: ours
        // comes after and takes its place.
        others.back()->join_relay(router);
        inbox.listen_on(*others.back(), transport::Way::kRelay);
      } else {
        inbox.listen_on(*others.back());
        others.back()->listen();
      }
      members.push_back(others.back().get());
    }
    test::make_shared_group("home", "Дом", members);
    // Points A's entry for the stalled device at the raw peer. This must precede the seeding of
    // the peer entries.
    if (stalled) a.state->config.lock()->groups[0].members[1].addrs = {fmt::format("127.0.0.1:{}", stalled->port())};
    groups::seed_peers_from_groups(*a.state);

    clipboard::OutgoingClip clip;
    clip.meta.id = "5e1b7a00-0000-4000-8000-000000000002";
    clip.meta.kind = msg::ClipKind::kText;
    clip.meta.created_at = 1'700'000'000'000;
    // Just over the large-copy threshold, so any sealed copy of it falls under the count checked
    // at the end.
    crypto::Bytes sent(groups::kLargeSealBytes + 17);
    // Bytes run 7, 138, 13 and so on, repeating only after 256, so most losses or shifts would
    // show in the comparison.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + 7);
    clip.payload = sent;
    clip.meta.sha256 = crypto::sha256_hex(clip.payload);
    clipsync::GroupClipboardHost host(a.handle());
    host.share_local_clip([&]() -> std::optional<clipboard::OutgoingClip> { return clip; });

    // Skips the stalled device: with four others and three receivers the offset is 1, without a
    // stalled one it is 0.
    const auto receivers = std::span(others).subspan(others.size() - static_cast<std::size_t>(k.receiving));
    ASSERT_TRUE(eventually(
        [&] {
          return std::all_of(receivers.begin(), receivers.end(),
                             [&](const auto& device) { return inbox.at(device->state->me.id).size() == 1; });
        },
        120s))
        << "every device that reads gets the copy";
    if (stalled) {
      EXPECT_GE(stalled->accepted(), 1);
      EXPECT_FALSE((*a.state->peers.lock())[kIdD].last_ok.has_value()) << "the stalled request is still under way";
      // Has to come after the receivers are done, to show they did not wait for it, and before the
      // next wait, which counts this delivery too and would run out long before the ten-minute
      // exchange.
      stalled.reset();  // its connection closes: the request ends
    }
    ASSERT_TRUE(a.shell.wait_for_count("state-changed", others.size(), 60s)) << "every delivery ends";
    ASSERT_TRUE(eventually([&] { return a.app_runtime->task_count() == 0; }));
    for (const auto& device : receivers) {
      SCOPED_TRACE(device->state->me.name);
      auto got = inbox.at(device->state->me.id);
      // Checked again after all tasks ended, so a second copy arriving late would be caught.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].inner.payload == sent) << "the copy arrives whole";
    }
    const auto count = groups::large_seal_count(*a.state);
    EXPECT_GE(count.most, k.most_sealed_copies_at_least);
    // The peak must be zero on direct connections, where nothing is sealed as a whole, and within
    // the bound through the relay.
    EXPECT_LE(count.most, k.through_relay ? groups::kLargeSealsAtOnce : 0u)
        << "never more sealed copies at once than the bound";
    EXPECT_EQ(count.alive, 0u);
    auto peers = a.state->peers.lock();
    for (const auto& other : others) {
      SCOPED_TRACE(other->state->me.name);
      const auto& peer = (*peers)[other->state->me.id];
      // Closing the stalled connection turned its open outcome into a failure; all the others must
      // have succeeded.
      const bool was_stalled = k.stalled_first && other == others.front();
      EXPECT_EQ(peer.last_ok, std::optional<bool>(!was_stalled));
    }
  }
}

TEST_F(Delivery, NobodyToReachMeansNoBuildAndNoTask) {
  struct Case {
    const char* why;
    std::vector<TestDevice*> members;
    bool clipboard;
  };
  const Case cases[] = {
      {"no group at all", {}, true},
      {"a group of this device alone", {&a}, true},
      {"the only group does not share the clipboard", {&a, &b}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    // The rows share one fixture, so A's groups and recorded events are cleared to keep one row
    // from affecting the next.
    a.state->config.lock()->groups.clear();
    a.shell.clear();
    if (!k.members.empty()) test::make_shared_group("g", "G", k.members, k.clipboard);
    test::LogCapture log("clipsync", "%l|%v");
    clipsync::GroupClipboardHost host(a.handle());
    int builds = 0;
    host.share_local_clip([&]() -> std::optional<app::clipboard::OutgoingClip> {
      ++builds;
      return text_clip("x");
    });
    EXPECT_EQ(builds, 0) << "the files of a copy are not read for nobody";
    EXPECT_EQ(a.app_runtime->task_count(), 0u) << "sends start before share_local_clip returns";
    EXPECT_EQ(a.shell.count("state-changed"), 0u);
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_TRUE(inbox.at(kIdB).empty());
}

TEST_F(Delivery, ARefusedBuildSendsNothing) {
  test::make_shared_group("home", "Дом", {&a, &b});
  clipsync::GroupClipboardHost host(a.handle());
  // Unlike the cases above, B can be reached here, so the builder is asked; its empty answer ends
  // the share before any send.
  host.share_local_clip([]() -> std::optional<app::clipboard::OutgoingClip> { return std::nullopt; });
  EXPECT_EQ(a.app_runtime->task_count(), 0u) << "sends start before share_local_clip returns";
  EXPECT_EQ(a.shell.count("state-changed"), 0u);
  EXPECT_TRUE(inbox.at(kIdB).empty());
}

TEST_F(Delivery, LocalCopyGoesToTheHistory) {
  clipsync::GroupClipboardHost host(a.handle());
  // Recording needs no group and starts no delivery. The id passed in becomes the entry's id, and
  // the device name is A's own.
  host.record_local_clip("6f000000-0000-4000-8000-000000000001", app::clipboard::ClipText{"copied here"});
  auto entries = clipsync::history_entries(*a.state);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "6f000000-0000-4000-8000-000000000001");
  EXPECT_EQ(entries[0].origin, "local");
  EXPECT_EQ(entries[0].device_name, "A");
  EXPECT_EQ(entries[0].text, std::optional<std::string>("copied here"));
  EXPECT_EQ(a.shell.count("history-changed"), 1u);
}

TEST_F(Delivery, NoticeIsLoggedThenShownToThePetThenTheWindow) {
  test::LogCapture log("clipsync", "%l|%v");
  clipsync::GroupClipboardHost host(a.handle());
  const std::string text = "Слишком много файлов: 25 (можно не больше 20)";
  host.show_notice(text);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info|clipboard files not sent: " + text});
  auto events = a.shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].label, std::optional<std::string>("pet"));
  EXPECT_EQ(events[0].event, "pet-event");
  EXPECT_EQ(events[0].payload, serialize_pet_event(make_pet_event("notice", "", text)));
  EXPECT_EQ(events[1].label, std::optional<std::string>("main"));
  EXPECT_EQ(events[1].event, "notice");
  // The window gets the bare text as a JSON string. Adding quotes is enough here because this text
  // has no character that needs escaping.
  EXPECT_EQ(events[1].payload, "\"" + text + "\"");
}

}  // namespace
