// Nearby pairing between two devices, and the limits of both request lists.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "app/invitations/invitations.h"
#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "tests/app/invitations/fixture.h"

namespace qf::test {
namespace {

namespace inv = app::invitations;
using NearbyAsks = InviteTest;

std::string dh_hex() { return crypto::hex_encode(crypto::generate_dh_keypair().public_key); }

class Nearby : public InviteTest {
 protected:
  void SetUp() override {
    a.know(b);
    b.know(a);
  }
  InviteDevice a{runtime, router, "Компьютер"};
  InviteDevice b{runtime, router, "Ноутбук"};
};

TEST_F(Nearby, AcceptedAskEndsInANewSharedGroup) {
  auto asked = a.run(inv::nearby_ask(a.handle(), b.id()));
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(*asked, "Ноутбук");
  auto listed = inv::list_nearby_asks(b.state());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (inv::NearbyAskView{a.id(), "Компьютер", "linux"}));

  auto answered = b.run(inv::nearby_answer(b.handle(), a.id(), true));
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(*answered);
  EXPECT_EQ(**answered, "Компьютер + Ноутбук");

  auto at_a = a.group_named("Компьютер + Ноутбук");
  auto at_b = b.group_named("Компьютер + Ноутбук");
  ASSERT_TRUE(at_a && at_b);
  EXPECT_EQ(at_a->id, at_b->id);
  EXPECT_EQ(at_a->key, at_b->key);
  ASSERT_EQ(at_a->members.size(), 1u);
  EXPECT_EQ(at_a->members[0].id, b.id());
  EXPECT_EQ(at_b->members.at(0).id, a.id());
  EXPECT_TRUE(inv::list_nearby_asks(b.state()).empty());
  EXPECT_TRUE(a.shell.wait_for_count("notice", 1, 10s));

  // The request is used up on both sides.
  auto again = b.run(inv::nearby_answer(b.handle(), a.id(), true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Запрос уже не действует.");
  proto::Frame late = inv::handle_nearby_answer(a.handle(), b.state().me, dh_hex(), true, b.addr());
  EXPECT_EQ(reply_text(late), "запроса не было");
}

// Made-up devices saying hello by the hundred while a request waits for the
// user: neither side loses the other from its peer table, so the answer's
// join still finds its inviter.
TEST_F(Nearby, BothDevicesOfARequestSurviveAFloodOfHellos) {
  auto flood = [](InviteDevice& d, const std::string& prefix) {
    for (int i = 0; i < 2 * static_cast<int>(app::kMaxStrangerPeers); ++i) {
      app::Peer p;
      p.id = prefix + std::to_string(i);
      p.name = "made up";
      p.addrs = {app::SocketAddr{asio::ip::make_address("127.0.0.9"), 1, 0}};
      p.source = "hello";
      p.last_seen = d.state().clock();
      app::upsert_discovered_peer(d.state(), std::move(p));
    }
  };
  ASSERT_TRUE(a.run(inv::nearby_ask(a.handle(), b.id())));
  flood(a, "at-a-");
  flood(b, "at-b-");
  EXPECT_TRUE(a.state().peers.snapshot().contains(b.id())) << "the asked device";
  EXPECT_TRUE(b.state().peers.snapshot().contains(a.id())) << "the asking device";

  auto answered = b.run(inv::nearby_answer(b.handle(), a.id(), true));
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(*answered);
  EXPECT_TRUE(b.group_named("Компьютер + Ноутбук"));
}

TEST_F(Nearby, DeclinedAskIsShownToTheAskerAndAnswersNull) {
  ASSERT_TRUE(a.run(inv::nearby_ask(a.handle(), b.id())));
  auto answered = b.run(inv::nearby_answer(b.handle(), a.id(), false));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_FALSE(*answered);
  auto notice = a.shell.wait_for_event("notice", 10s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->payload, "\"«Ноутбук» отклонил подключение\"");
  EXPECT_FALSE(a.group_named("Компьютер + Ноутбук"));

  // Declining succeeds even when the asking device is gone (past the
  // minutes in which a declined device may not ask again).
  b.wall.advance(inv::kNearbyDeclinedMs);
  ASSERT_TRUE(a.run(inv::nearby_ask(a.handle(), b.id())));
  a.dev.stop();
  auto offline = b.run(inv::nearby_answer(b.handle(), a.id(), false));
  ASSERT_TRUE(offline);
  EXPECT_FALSE(*offline);
}

// A declined request cannot put the dialog back at once: an ask under its
// id, or from its address under any id, is refused for ten minutes and
// leaves nothing to show.
TEST_F(Nearby, ADeclinedDeviceAndAddressAreNotShownAgainForTenMinutes) {
  const UnixMillis t0 = 1'800'000'000'000;
  b.wall.set(t0);
  ASSERT_TRUE(a.run(inv::nearby_ask(a.handle(), b.id())));
  ASSERT_TRUE(b.run(inv::nearby_answer(b.handle(), a.id(), false)));
  b.wall.set(t0 + 1);
  auto again = a.run(inv::nearby_ask(a.handle(), b.id()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "устройство отказалось") << "the asker hears why";

  const app::SocketAddr from_a{kLoopback, 4000, 0};
  const app::SocketAddr elsewhere{asio::ip::make_address("127.0.0.7"), 4000, 0};
  const app::SocketAddr mapped{asio::ip::make_address("::ffff:127.0.0.1"), 4000, 0};
  struct Case {
    UnixMillis at;
    std::string id;
    app::SocketAddr from;
    bool shown;
    const char* why;
  };
  const Case cases[] = {
      {t0 + 1, a.id(), from_a, false, "the same device from the same address"},
      {t0 + 1, "made-up", from_a, false, "a new id from the declined address"},
      {t0 + 1, "made-up", mapped, false, "the declined address written as IPv6"},
      {t0 + 1, a.id(), elsewhere, false, "the declined id from another address"},
      {t0 + 2, "someone", elsewhere, true, "another device from another address"},
      {t0 + inv::kNearbyDeclinedMs - 1, a.id(), from_a, false, "just under ten minutes later"},
      {t0 + inv::kNearbyDeclinedMs, a.id(), from_a, true, "ten minutes later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    b.wall.set(c.at);
    const msg::Ack r = inv::handle_nearby_ask(b.handle(), {c.id, "Компьютер", "linux", ""}, c.from, 1, dh_hex());
    EXPECT_EQ(r.ok, c.shown);
    if (!c.shown) {
      EXPECT_EQ(r.error, std::optional<std::string>("устройство отказалось"));
    }
    const auto listed = inv::list_nearby_asks(b.state());
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [&](const auto& v) { return v.id == c.id; }),
              c.shown ? 1 : 0);
  }
}

// Our request pins the asked device in the peer table while it lives, and
// no longer: refused, it ends at once; taken and never answered, it ends
// once it would be stale; answered, it ends with the answer.
TEST_F(Nearby, OurRequestLetsItsDeviceGoWhenItEnds) {
  a.dev.options.timings.nearby_ask_life = 1s;
  auto pinned = [&] { return a.state().peer_pins.pinned(b.id()); };
  for (int i = 1; i <= 5; ++i) {
    msg::DeviceInfo other{"o" + std::to_string(i), "O", "linux", ""};
    const app::SocketAddr from{asio::ip::make_address("127.0.0." + std::to_string(10 + i)), 4000, 0};
    ASSERT_TRUE(inv::handle_nearby_ask(b.handle(), other, from, 1, dh_hex()).ok);
  }
  auto refused = a.run(inv::nearby_ask(a.handle(), b.id()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "на устройстве уже много запросов — попробуйте позже");
  EXPECT_FALSE(pinned()) << "a refused request";

  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(b.run(inv::nearby_answer(b.handle(), "o" + std::to_string(i), false)));
  ASSERT_TRUE(a.run(inv::nearby_ask(a.handle(), b.id())));
  EXPECT_TRUE(pinned()) << "a request under way";
  EXPECT_TRUE(eventually([&] { return !pinned(); })) << "a request nobody answered";

  ASSERT_TRUE(a.run(inv::nearby_ask(a.handle(), b.id())));
  ASSERT_TRUE(b.run(inv::nearby_answer(b.handle(), a.id(), false)));
  EXPECT_FALSE(pinned()) << "an answered request";
}

TEST_F(Nearby, AnswerFromAnotherAddressIsRefusedAndKeepsTheRequest) {
  ASSERT_TRUE(a.run(inv::nearby_ask(a.handle(), b.id())));
  const app::SocketAddr elsewhere{asio::ip::make_address("127.0.0.2"), b.port(), 0};
  EXPECT_EQ(reply_text(inv::handle_nearby_answer(a.handle(), b.state().me, "", false, elsewhere)), "запроса не было");
  // The port of the answering connection does not matter, only its address.
  const app::SocketAddr from_b{kLoopback, 40000, 0};
  EXPECT_EQ(reply_text(inv::handle_nearby_answer(a.handle(), b.state().me, "", false, from_b)), "ok");
}

TEST_F(Nearby, AskerRefusesBadKeysAndStaleAnswers) {
  // Asks that were never delivered still leave their record behind.
  InviteDevice gone(runtime, router, "Gone");
  app::Peer p;
  p.id = gone.id();
  p.name = "Gone";
  p.addrs = {app::SocketAddr{kLoopback, 1, 0}};
  app::upsert_peer(a.state(), p);
  a.wall.set(1'800'000'000'000);
  struct Case {
    const char* why;
    UnixMillis after;
    std::string dh;
    std::string reply;
  };
  const Case cases[] = {
      {"a key of 31 bytes", 0, std::string(62, 'a'), "bad key"},
      {"a key of 33 bytes", 0, std::string(66, 'a'), "bad key"},
      {"an all-zero agreement", 0, std::string(64, '0'), "bad key"},
      {"exactly 120,000 ms later", 120'000, dh_hex(), "запрос устарел"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    a.wall.set(1'800'000'000'000);
    auto asked = a.run(inv::nearby_ask(a.handle(), gone.id()));
    ASSERT_FALSE(asked) << *asked;
    a.wall.set(1'800'000'000'000 + c.after);
    const app::SocketAddr from{kLoopback, 5555, 0};
    EXPECT_EQ(reply_text(inv::handle_nearby_answer(a.handle(), gone.state().me, c.dh, true, from)), c.reply);
  }
  EXPECT_FALSE(a.group_named("Компьютер + Gone"));
}

TEST_F(NearbyAsks, AtMostFivePendingAndStaleAtExactly120Seconds) {
  InviteDevice b(runtime, router, "B");
  const UnixMillis t0 = 1'800'000'000'000;
  b.wall.set(t0);
  // Each device asks from an address of its own: one address keeps one ask.
  auto ask = [&](const std::string& id) {
    msg::DeviceInfo d{id, "name-" + id, "linux", ""};
    const app::SocketAddr from{asio::ip::make_address("127.0.0.1" + id.substr(1)), 4000, 0};
    return inv::handle_nearby_ask(b.handle(), d, from, 47845, dh_hex());
  };
  for (int i = 1; i <= 5; ++i) {
    b.wall.set(t0 + i);
    EXPECT_TRUE(ask("d" + std::to_string(i)).ok);
  }
  b.wall.set(t0 + 100);
  msg::Ack full = ask("d6");
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.error, "на устройстве уже много запросов — попробуйте позже");
  // A repeated ask renews its own entry where it stands.
  EXPECT_TRUE(ask("d2").ok);
  auto listed = inv::list_nearby_asks(b.state());
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed.at(1).id, "d2");

  b.wall.set(t0 + 1 + 120'000);  // d1 is now exactly 120,000 ms old
  EXPECT_TRUE(ask("d6").ok);
  listed = inv::list_nearby_asks(b.state());
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed.front().id, "d2") << "renewed at +100";
  EXPECT_EQ(listed.at(1).id, "d3");

  // Answering a request exactly 120,000 ms old is refused, and it is gone.
  b.wall.set(t0 + 3 + 120'000);
  auto stale = b.run(inv::nearby_answer(b.handle(), "d3", true));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Запрос устарел — попросите отправить его ещё раз.");
  for (const auto& v : inv::list_nearby_asks(b.state())) EXPECT_NE(v.id, "d3");

  struct Case {
    const char* why;
    msg::DeviceInfo device;
    std::string dh;
    std::string error;
  };
  const Case refused[] = {
      {"62 hex digits", {"x", "X", "linux", ""}, std::string(62, 'a'), "bad key"},
      {"66 hex digits", {"x", "X", "linux", ""}, std::string(66, 'a'), "bad key"},
      {"this very device", b.state().me, dh_hex(), "это то же устройство"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    msg::Ack r = inv::handle_nearby_ask(b.handle(), c.device, app::SocketAddr{kLoopback, 4000, 0}, 1, c.dh);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

// Asks come in the clear from anyone: bounded as hellos are. Names are cut
// as the peer table cuts them and an over-long id is refused; one address
// keeps one ask; an ask repeated from where it came changes nothing the
// window shows and tells it nothing; and what strangers' asks change is
// told paced (without the device's pacing task, only the first event of a
// period goes out).
TEST_F(NearbyAsks, BoundedLikeHellos) {
  InviteDevice b(runtime, router, "B");
  const std::string megabyte(1u << 20, 'n');
  auto ask_from = [&](int host, const std::string& id) {
    msg::DeviceInfo d{id, megabyte, std::string(100, 'p'), std::string(1u << 20, 'k')};
    const app::SocketAddr from{asio::ip::make_address("127.0.0." + std::to_string(host)), 4000, 0};
    return inv::handle_nearby_ask(b.handle(), d, from, 47845, dh_hex());
  };
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& v : inv::list_nearby_asks(b.state())) out.push_back(v.id);
    return out;
  };
  // Paced: one event at once, then at most one a period. The asks are
  // timed so that a slow machine (each ask handles 2 MiB) is not read as a
  // fault: the bound grows with the periods they took.
  const auto period = b.state().stranger_changes.period();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(ask_from(1 + i, "s" + std::to_string(i)).ok) << i;
  const auto periods = static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / period);
  EXPECT_EQ(ask_from(7, "s6").error, "на устройстве уже много запросов — попробуйте позже");
  const std::vector<std::string> five = {"s1", "s2", "s3", "s4", "s5"};
  EXPECT_EQ(ids(), five);
  for (const auto& v : inv::list_nearby_asks(b.state())) {
    EXPECT_EQ(v.name, std::string(app::kMaxPeerNameChars, 'n'));
    EXPECT_EQ(v.platform, std::string(app::kMaxPeerPlatformChars, 'p'));
  }
  const std::size_t told = b.shell.count("state-changed");
  EXPECT_GE(told, 1u) << "the first told at once";
  EXPECT_LE(told, 1u + periods) << "the others paced (" << periods << " periods went by)";

  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ask_from(2, "s1").ok) << i;
  EXPECT_EQ(ids(), five);
  EXPECT_EQ(b.shell.count("state-changed"), told) << "repeated asks told";

  // Another id from an address that has an ask waiting takes its place.
  EXPECT_TRUE(ask_from(2, "s7").ok);
  EXPECT_EQ(ids(), (std::vector<std::string>{"s2", "s3", "s4", "s5", "s7"}));
  EXPECT_EQ(ask_from(8, std::string(app::kMaxPeerIdBytes + 1, 'i')).error, "bad device id");
  EXPECT_EQ(ids().size(), 5u);
}

}  // namespace
}  // namespace qf::test
