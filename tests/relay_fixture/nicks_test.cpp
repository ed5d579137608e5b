// The test relay's nick directory: registration with proof of work and
// signature, updates with strictly rising times, vault requests, removal,
// and the directory's switches.
#include "core/account/account.h"
#include "core/crypto/sha256.h"
#include "fixture.h"
#include "support/test_clock.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using account::AccountKeys;

// Bits of proof the relay asks for here: ten for a short nick such as bob, six for a longer one
// such as alice. Both are small so that a search stays brief, about 1024 and 64 tries on average.
// The gap matters: six to nine bits pass for a long nick and fail for a short one.
constexpr unsigned kNicksShortBits = 10;
constexpr unsigned kNicksLongBits = 6;

// Fills the whole seed with one byte, so a small number stands for a fixed key pair. The tests
// count on this: they register carol from seed 3 and later derive the same keys again to sign for
// her.
account::Seed nicks_seed(std::uint8_t b) {
  account::Seed s;
  s.fill(b);
  return s;
}

// The first counter from `start` whose proof has at least `min` and fewer
// than `max` zero bits.
std::uint64_t nicks_counter_with(std::string_view nick, std::string_view sign_pub, std::uint64_t hour, unsigned min,
                           unsigned max = 257, std::uint64_t start = 0) {
  // The search gives up after 2^22 tries. The window is half open: min 6 and max 10 accept 6, 7, 8
  // and 9 bits. Running out marks the test as failed but does not stop it, so the caller goes on
  // with counter 0.
  for (std::uint64_t c = start; c < start + (1u << 22); ++c) {
    const unsigned bits = account::nick_pow_bits(nick, sign_pub, hour, c);
    if (bits >= min && bits < max) return c;
  }
  ADD_FAILURE() << "no counter found";
  return 0;
}

// Builds a registration or an update. The signer and the claimed keys are separate so that one
// request can carry alice's public key under mallory's signature. The proof defaults to zero,
// which is what updates of an existing nick send.
msg::RelayNickSet nicks_set_request(const AccountKeys& signer, const AccountKeys& claimed, const std::string& nick,
                           std::vector<std::string> devices, std::string vault, std::uint64_t at,
                           std::uint64_t pow_stamp = 0, std::uint64_t pow = 0, std::string dh = {}) {
  msg::RelayNickSet m;
  m.id = crypto::new_uuid_v4();
  m.nick = nick;
  m.sign_pub = claimed.sign_pub;
  m.dh = dh.empty() ? claimed.dh_pub : dh;
  m.devices = std::move(devices);
  m.vault = std::move(vault);
  m.at = at;
  // The signature covers the hash of the vault, not the vault itself, and the dh value already put
  // in the message. A request with a swapped dh is thus correctly signed, and its signature is not
  // what gets it refused. The proof fields stay outside the signature.
  m.sig = account::sign_hex(signer, account::nick_set_payload(nick, m.dh, m.devices, crypto::sha256_hex(m.vault), at));
  m.pow_stamp = pow_stamp;
  m.pow = pow;
  return m;
}

msg::RelayNickVault nicks_vault_request(const AccountKeys& signer, const std::string& nick, std::uint64_t at) {
  return {crypto::new_uuid_v4(), nick, at, account::sign_hex(signer, account::vault_request_payload(nick, at))};
}

msg::RelayNickDrop nicks_drop_request(const AccountKeys& signer, const std::string& nick, std::uint64_t at) {
  return {crypto::new_uuid_v4(), nick, at, account::sign_hex(signer, account::nick_drop_payload(nick, at))};
}

NickSwitches nicks_forced(std::string code) {
  NickSwitches s;
  s.forced_error = std::move(code);
  return s;
}

NickSwitches nicks_unknown_get_as_error() {
  NickSwitches s;
  s.unknown_get_as_error = true;
  return s;
}

NickSwitches nicks_unknown_vault_as_absent() {
  NickSwitches s;
  s.unknown_vault_as_absent = true;
  return s;
}

// Runs the relay on a clock the test holds and with a small, known directory setup. The clock
// never moves in these tests, so a proof for `hour` stays current however long the counter
// searches take.
class NicksTest : public RelayTest {
 protected:
  TestRelayOptions options() override {
    auto o = RelayTest::options();
    o.clock = clock.clock();
    o.difficulty = {kNicksShortBits, kNicksLongBits};
    // Two whole names and one prefix are reserved: admin is refused by the first list, supporter
    // by the second because it begins with support.
    o.reserved_nick = reserved_by_table({"admin", "bot"}, {"support"});
    o.vault_limit = 1024;
    return o;
  }

  // Must stay above `hour`: members are initialised in the order they are declared, and `hour`
  // reads the clock.
  TestClock clock;
  const std::uint64_t hour = account::pow_hour(clock.now->load());
  const AccountKeys alice = account::derive_account_keys(nicks_seed(1));
  const AccountKeys mallory = account::derive_account_keys(nicks_seed(2));
};

// One relay serves all rows, so their order is part of the test. Alice's nick is registered at
// time 10, raised to 12 by an update and removed at 13; refused rows in between must leave it as
// it was. A refused row is wrong in one respect only, so its error shows which check caught it.
TEST_F(NicksTest, DirectoryRequestsInOrder) {
  auto d = device("dev-1");
  ASSERT_TRUE(d);
  const std::vector<std::string> one = {"dev-1"};
  const std::vector<std::string> two = {"dev-1", "dev-2"};
  const std::string vault = "c2VhbGVkIHZhdWx0";
  const std::string other_dh(64, '7');
  // The default asks for the six bits of a long nick. With min 0 and max 6 it finds a proof that
  // falls short, and with 6 and 10 one that would do for alice but not for bob.
  auto pow = [&](const std::string& nick, const AccountKeys& k, std::uint64_t h, unsigned min = kNicksLongBits,
                 unsigned max = 257) { return nicks_counter_with(nick, k.sign_pub, h, min, max); };

  // `error` and `found` are checked separately because an unknown nick on look-up and a finished
  // removal both answer with no error and found false.
  struct Step {
    msg::Message request;
    std::optional<std::string> error;
    bool found;
    const char* why;
  };
  // All requests are built, and all counters searched, before the first one is sent. The vault
  // requests at time 500 come before the removal at 13, which still succeeds: a vault request does
  // not raise the nick's stored time.
  const Step steps[] = {
      {msg::RelayNickGet{"g1", "alice"}, std::nullopt, false, "unknown nick: found false, no error"},
      {msg::RelayNickGet{"g2", "Alice"}, "bad nick", false, "a look-up not in normal form"},
      {nicks_set_request(alice, alice, "Alice", one, vault, 10, hour, pow("Alice", alice, hour)), "bad nick", false,
       "a registration not in normal form"},
      {nicks_set_request(alice, alice, "admin", one, vault, 10, hour, pow("admin", alice, hour)), "nick reserved", false,
       "reserved by row"},
      {nicks_set_request(alice, alice, "supporter", one, vault, 10, hour, pow("supporter", alice, hour)), "nick reserved",
       false, "reserved by prefix"},
      {nicks_set_request(alice, alice, "alice", one, vault, 10, hour, pow("alice", alice, hour, 0, kNicksLongBits)), "bad puzzle",
       false, "too few zero bits"},
      {nicks_set_request(alice, alice, "alice", one, vault, 10, hour - 2, pow("alice", alice, hour - 2)), "bad puzzle", false,
       "solved for an hour that is too old"},
      {nicks_set_request(alice, alice, "alice", one, vault, 10, hour + 1, pow("alice", alice, hour + 1)), "bad puzzle", false,
       "solved for an hour still to come"},
      {nicks_set_request(mallory, alice, "alice", one, vault, 10, hour, pow("alice", alice, hour)), "bad signature", false,
       "signed by another key than the one it registers"},
      {nicks_set_request(alice, alice, "alice", one, vault, 10, hour - 1, pow("alice", alice, hour - 1)), std::nullopt, true,
       "new nick, good proof (solving began last hour) and signature"},
      {nicks_set_request(mallory, mallory, "alice", one, vault, 20, hour, pow("alice", mallory, hour)), "nick taken", false,
       "an existing nick under another key"},
      {nicks_set_request(alice, alice, "alice", one, vault, 10), "stale", false, "the same time again"},
      {nicks_set_request(alice, alice, "alice", one, vault, 9), "stale", false, "an older time"},
      {nicks_set_request(alice, alice, "alice", one, vault, 11, 0, 0, other_dh), "bad key", false,
       "another key-exchange key under the same signing key"},
      {nicks_set_request(mallory, alice, "alice", two, vault, 11), "bad signature", false,
       "an update signed by another key"},
      {nicks_set_request(alice, alice, "alice", two, vault, 12), std::nullopt, true,
       "an update with a rising time needs no proof"},
      {msg::RelayNickGet{"g3", "alice"}, std::nullopt, true, "look-up of the registered nick"},
      {nicks_vault_request(mallory, "alice", 500), "bad signature", false, "vault request by another key"},
      {nicks_vault_request(alice, "alice", 500), std::nullopt, true, "vault request by the nick's key"},
      {nicks_drop_request(mallory, "alice", 13), "bad signature", false, "removal by another key"},
      {nicks_drop_request(alice, "alice", 12), "stale", false, "removal at a time that does not rise"},
      {nicks_drop_request(alice, "alice", 13), std::nullopt, false, "removal"},
      {msg::RelayNickGet{"g4", "alice"}, std::nullopt, false, "gone after removal"},
      {nicks_vault_request(alice, "alice", 501), "not found", false, "vault of an unknown nick"},
      {nicks_drop_request(alice, "alice", 14), "not found", false, "removal of an unknown nick"},
      {nicks_set_request(alice, alice, "bob", one, vault, 10, hour, pow("bob", alice, hour, kNicksLongBits, kNicksShortBits)),
       "bad puzzle", false, "a short nick needs more bits than a long one"},
      {nicks_set_request(alice, alice, "bob", one, vault, 10, hour, pow("bob", alice, hour, kNicksShortBits)), std::nullopt, true,
       "a short nick, solved at its difficulty"},
      {nicks_set_request(alice, alice, "bigvault", one, std::string(1025, 'A'), 10, hour, pow("bigvault", alice, hour)),
       "vault too large", false, "the vault cap"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    auto got = d->ask(s.request);
    const auto* info = as<msg::RelayNickInfo>(got);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->id, *message_id(s.request));
    EXPECT_EQ(info->error, s.error);
    EXPECT_EQ(info->found, s.found);
  }
  EXPECT_FALSE(relay->nick("alice"));
  EXPECT_TRUE(relay->nick("bob"));
  EXPECT_FALSE(relay->nick("bigvault"));
}

TEST_F(NicksTest, WhatTheAnswersCarry) {
  auto d = device("dev-1");
  ASSERT_TRUE(d);
  const std::vector<std::string> devices = {"dev-1", "dev-2"};
  const std::string vault = "c2VhbGVkIHZhdWx0";
  auto set = d->ask(nicks_set_request(alice, alice, "alice", devices, vault, 10, hour,
                             nicks_counter_with("alice", alice.sign_pub, hour, kNicksLongBits)));
  ASSERT_NE(as<msg::RelayNickInfo>(set), nullptr);
  EXPECT_EQ(as<msg::RelayNickInfo>(set)->vault, vault);

  const auto stored = relay->nick("alice");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sign_pub, alice.sign_pub);
  EXPECT_EQ(stored->dh, alice.dh_pub);
  EXPECT_EQ(stored->devices, devices);
  EXPECT_EQ(stored->vault, vault);
  EXPECT_EQ(stored->at, 10u);

  relay->set_nick_inactive("alice", true);
  auto got = d->ask(msg::RelayNickGet{"g", "alice"});
  const auto* info = as<msg::RelayNickInfo>(got);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->nick, "alice");
  EXPECT_TRUE(info->found);
  EXPECT_EQ(info->sign_pub, alice.sign_pub);
  EXPECT_EQ(info->dh, alice.dh_pub);
  EXPECT_EQ(info->devices, devices);
  EXPECT_TRUE(info->inactive);
  EXPECT_EQ(info->vault, "") << "the vault goes only to a signed vault request";

  auto fetched = d->ask(nicks_vault_request(alice, "alice", 99));
  ASSERT_NE(as<msg::RelayNickInfo>(fetched), nullptr);
  EXPECT_EQ(as<msg::RelayNickInfo>(fetched)->vault, vault);
}

// The relay can be given a nick directly from a seed, with no proof or signed request. The stored
// time, here 100, is then the one a later update has to exceed.
TEST_F(NicksTest, PreRegisteredNickFromASeed) {
  auto d = device("dev-1");
  ASSERT_TRUE(d);
  ASSERT_TRUE(relay->register_nick("carol", nicks_seed(3), {"dev-9"}, "dmF1bHQ=", 100));
  // A second registration of the same nick is refused even with another seed. The vault request
  // below still works with the keys of seed 3, so the first entry was not replaced.
  EXPECT_FALSE(relay->register_nick("carol", nicks_seed(4), {}, {}, 1));
  const AccountKeys carol = account::derive_account_keys(nicks_seed(3));
  auto fetched = d->ask(nicks_vault_request(carol, "carol", 5));
  const auto* info = as<msg::RelayNickInfo>(fetched);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->error, std::nullopt);
  EXPECT_EQ(info->sign_pub, carol.sign_pub);
  EXPECT_EQ(info->vault, "dmF1bHQ=");
  // The device takes the nick on: an update with a later time.
  auto update = d->ask(nicks_set_request(carol, carol, "carol", {"dev-9", "dev-1"}, "dmF1bHQ=", 101));
  ASSERT_NE(as<msg::RelayNickInfo>(update), nullptr);
  EXPECT_EQ(as<msg::RelayNickInfo>(update)->error, std::nullopt);
  EXPECT_EQ(relay->nick("carol")->devices, (std::vector<std::string>{"dev-9", "dev-1"}));
}

TEST_F(NicksTest, Switches) {
  auto d = device("dev-1");
  ASSERT_TRUE(d);
  ASSERT_TRUE(relay->register_nick("carol", nicks_seed(3), {"dev-9"}, {}, 100));
  const AccountKeys carol = account::derive_account_keys(nicks_seed(3));
  struct Case {
    NickSwitches switches;
    msg::Message request;
    std::optional<std::string> error;
    bool found;
    const char* why;
  };
  // The forced code is tried on a registered nick, so its error and found false cannot come from a
  // look-up that failed by itself.
  const Case cases[] = {
      {nicks_forced("too many requests"), msg::RelayNickGet{"s1", "carol"}, "too many requests", false, "forced code"},
      {nicks_unknown_get_as_error(), msg::RelayNickGet{"s2", "nobody"}, "not found", false,
       "unknown nick on look-up as an error"},
      {nicks_unknown_vault_as_absent(), nicks_vault_request(carol, "nobody", 1), std::nullopt, false,
       "unknown nick on vault request as absent"},
      {NickSwitches{}, msg::RelayNickGet{"s3", "carol"}, std::nullopt, true, "back to normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Replaces the whole set, so a row does not inherit the switch of the row before it; the last
    // row relies on this.
    relay->set_nick_switches(c.switches);
    auto got = d->ask(c.request);
    const auto* info = as<msg::RelayNickInfo>(got);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->error, c.error);
    EXPECT_EQ(info->found, c.found);
  }
  NickSwitches mute;
  mute.answer = false;
  relay->set_nick_switches(mute);
  const auto from = relay->mark();
  ASSERT_TRUE(d->send(proto::Frame{msg::RelayNickGet{"muted", "carol"}, {}}));
  // Answers may be turned on again only after the relay has taken the muted request; sooner, it
  // might be answered after all.
  ASSERT_TRUE(relay->wait_frame("dev-1", "relay_nick_get", 10s, from));
  relay->set_nick_switches({});
  ASSERT_TRUE(d->ask(msg::RelayNickGet{"heard", "carol"}));
  EXPECT_EQ(d->received("relay_nick_info"), std::size(cases) + 1) << "the muted request got no answer";
}

}  // namespace
}  // namespace qf::test
