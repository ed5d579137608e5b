// Contacts between nick accounts against the test relay: the receiver's
// checks and branches with hand-sealed messages, and two devices that
// request, accept, decline, block and end a contact through the commands.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/chat/chat.h"
#include "app/device/device.h"
#include "app/groups/groups.h"
#include "app/relay/relay.h"
#include "app/storage/config.h"
#include "core/account/account.h"
#include "core/crypto/aead.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "support/command_client.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "support/test_device.h"
#include "support/test_relay/test_relay.h"
#include "support/test_relay/virtual_device.h"
#include "tests/app/accounts/relay_accounts_fixture.h"

namespace qf::test {
namespace {

namespace accounts = app::accounts;
using namespace std::chrono_literals;

constexpr std::uint64_t kDay = 86'400'000;
const std::string kKeyMismatch = "ключ ника не совпадает с сервером";

account::Seed seed_of(std::uint8_t b) {
  account::Seed s{};
  s.fill(b);
  return s;
}

app::storage::DeviceRef ref(const std::string& id, const std::string& name) { return {id, name, "linux"}; }

using Nick = TestNick;
using Contacts = RelayAccounts;

// ---------------------------------------------------------------------------
// The receiver, with messages sealed here as alice's device would.

class Receiving : public Contacts {
 public:
  void SetUp() override {
    Contacts::SetUp();
    // A notice period a test can wait out.
    app::Timings timings = app::product_timings();
    timings.contact_notice_period = 200ms;
    bob_device = &device(kIdB, "B", true, timings);
    give_nick(bob, {kIdB}, bob_device);
    give_nick(alice, {kIdA, kIdC});
  }

  // A contact message from `sender`'s device `from` to `to`, sealed under
  // the key `sender`'s seed gives (a forger's seed may claim another's nick).
  static std::pair<msg::Contact, crypto::Bytes> sealed_contact(const Nick& sender, const std::string& from,
                                                               const Nick& to, const accounts::Payload& payload) {
    const std::string id = crypto::contact_id(sender.name, to.name);
    auto key = crypto::derive_contact_key(sender.keys.dh_secret, to.keys.dh_pub, id);
    EXPECT_TRUE(key);
    const std::string plain = accounts::payload_record().to_compact(payload);
    return {msg::Contact{from, sender.name, to.name, sender.keys.dh_pub},
            crypto::aead_seal(*key, crypto::contact_aad(id, from), crypto::as_bytes(plain))};
  }

  // A contact message from alice's device `from` to bob, sealed with the key
  // of `sender` (alice unless the test forges another).
  std::pair<msg::Contact, crypto::Bytes> from_alice(const accounts::Payload& payload, const std::string& from = kIdA,
                                                    const Nick* sender = nullptr) {
    return sealed_contact(sender ? *sender : alice, from, bob, payload);
  }

  Result<void, std::string> receive(std::pair<msg::Contact, crypto::Bytes> m) { return receive_on(*bob_device, m); }

  static Result<void, std::string> receive_on(TestDevice& on, std::pair<msg::Contact, crypto::Bytes> m) {
    std::string from = m.first.from;
    return run_on(on, accounts::receive_contact(on.handle(), std::move(from), std::move(m.first), std::move(m.second)));
  }

  accounts::Payload request(std::string text = "hi") {
    return {"request", {{alice.name, {ref(kIdA, "A")}}}, std::move(text), clock.now->load()};
  }

  Nick alice{"alice", seed_of(1)};
  Nick bob{"bob", seed_of(2)};
  Nick mallory{"alice", seed_of(3)};  // another seed claiming the same nick
  TestDevice* bob_device = nullptr;
  const std::string contact = crypto::contact_id("alice", "bob");
};

TEST_F(Receiving, SenderChecks) {
  struct Case {
    std::string stale_dh;  // cached answer for alice before the message; empty: none
    std::string from;
    bool forged;
    std::optional<std::string> error;
    const char* why;
  };
  const std::vector<Case> cases = {
      {mallory.keys.dh_pub, kIdA, false, std::nullopt, "a stale cached key: the fresh lookup accepts"},
      {"", kIdA, true, kKeyMismatch, "a key the relay does not publish, even fresh"},
      {"", "d0000000-0000-4000-8000-00000000000d", false, kKeyMismatch, "a device the nick does not list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    {
      auto cache = accounts::nick_cache(*bob_device->state).lock();
      cache->entries.clear();
      if (!c.stale_dh.empty()) {
        accounts::NickInfo stale{"alice", "", c.stale_dh, {kIdA}, "", true, false};
        cache->entries["alice"] = {stale, cache->now()};
      }
    }
    bob_device->state->config.lock()->contact_requests.clear();
    const auto before = relay->count(kIdB, "relay_nick_get");
    auto got = receive(from_alice(request(), c.from, c.forged ? &mallory : nullptr));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_TRUE(config_of(*bob_device).contact_requests.empty()) << "nothing stored before the payload opened";
    } else {
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(config_of(*bob_device).contact_requests.size(), 1u);
      EXPECT_EQ(config_of(*bob_device).contact_requests[0].their_dh, alice.keys.dh_pub);
    }
    if (!c.stale_dh.empty()) {
      EXPECT_EQ(relay->count(kIdB, "relay_nick_get"), before + 1) << "one fresh lookup";
    }
  }
}

TEST_F(Receiving, RequestBranches) {
  const std::uint64_t now = clock.now->load();
  struct Case {
    std::function<void(app::storage::Config&)> setup;
    bool stored;        // an "in" request from alice afterwards
    bool declined_left; // alice still in declined_nicks afterwards
    bool ignored_line;
    const char* why;
  };
  const std::vector<Case> cases = {
      {[&](app::storage::Config& c) { c.declined_nicks["alice"] = now - 29 * kDay; }, false, true, true,
       "declined 29 days ago: ignored"},
      {[&](app::storage::Config& c) { c.declined_nicks["alice"] = now - 30 * kDay; }, true, false, false,
       "declined 30 days ago: a new request, the entry pruned"},
      {[&](app::storage::Config& c) { c.declined_nicks["alice"] = now + 5 * kDay; }, false, true, true,
       "a decline dated in the future counts as just made"},
      {[&](app::storage::Config& c) { c.blocked_nicks = {"alice"}; }, false, false, true, "blocked: ignored"},
      {[](app::storage::Config&) {}, true, false, false, "a plain new request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    {
      auto config = bob_device->state->config.lock();
      config->contact_requests.clear();
      config->declined_nicks.clear();
      config->blocked_nicks.clear();
      c.setup(*config);
    }
    bob_device->shell.clear();
    LogCapture log("accounts");
    auto got = receive(from_alice(request()));
    ASSERT_TRUE(got) << got.error();
    const auto config = config_of(*bob_device);
    EXPECT_EQ(config.contact_requests.size(), c.stored ? 1u : 0u);
    EXPECT_EQ(config.declined_nicks.count("alice") == 1, c.declined_left);
    EXPECT_EQ(log.contains("info", "request from @alice ignored (declined / blocked)"), c.ignored_line);
    // A request stored within the notice period of the last one is told
    // when the period is over.
    if (c.stored) {
      EXPECT_TRUE(eventually([&] { return !bob_device->shell.events_named("pet-event").empty(); }));
    }
    EXPECT_EQ(bob_device->shell.events_named("pet-event").size(), c.stored ? 1u : 0u);
  }
}

TEST_F(Receiving, RequestTextTrimmedAndCutToScalarValues) {
  // "ж" is two bytes: a cut by bytes would give 150 of them.
  std::string long_text = "   ";
  for (int i = 0; i < 400; ++i) long_text += "ж";
  auto got = receive(from_alice(request(long_text + "  ")));
  ASSERT_TRUE(got) << got.error();
  const auto r = config_of(*bob_device).contact_requests.at(0);
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "ж";
  EXPECT_EQ(r.text, expected);
  EXPECT_EQ(r.dir, "in");
  EXPECT_EQ(r.devices, (std::vector<app::storage::DeviceRef>{ref(kIdA, "A")}));
}

TEST_F(Receiving, CrossRequestSetsUpTheContactAtOnce) {
  bob_device->state->config.lock()->contact_requests.push_back(
      {"r1", "out", "alice", alice.keys.dh_pub, {app::this_device_ref(*bob_device->state)}, "", 1});
  ASSERT_TRUE(receive(from_alice(request())));
  const auto config = config_of(*bob_device);
  EXPECT_TRUE(config.contact_requests.empty()) << "no incoming entry";
  auto group = group_of(*bob_device, contact);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->name, "@alice");
  ASSERT_EQ(group->members.size(), 1u);
  EXPECT_EQ(group->members[0].id, kIdA);
  EXPECT_TRUE(eventually([&] { return relay->count(kIdB, "relay_send") >= 1; })) << "a state goes back";
}

TEST_F(Receiving, StateRemovalAndRekeying) {
  // Bob holds a contact chat with alice on this device, with one message.
  app::storage::ContactLink link{"bob", "alice", alice.keys.dh_pub, {app::this_device_ref(*bob_device->state)},
                            {ref(kIdA, "A")}};
  ASSERT_TRUE(accounts::apply_contact_link(bob_device->handle(), link));
  auto kept = group_of(*bob_device, contact);
  ASSERT_TRUE(kept);
  app::chat::mark_chat_read(bob_device->handle(), contact);  // writes its chat file

  // Alice's nick is dropped and registered again from another seed: its
  // "state" naming bob's device must not take over the chat.
  ASSERT_TRUE(relay->drop_nick("alice"));
  ASSERT_TRUE(relay->register_nick("alice", mallory.seed, {kIdA}));
  // The newcomer's device speaks through the relay like any device.
  accounts::Payload takeover{"state", {{"alice", {ref(kIdA, "M")}}, {"bob", link.my_devices}}, "", 1};
  auto newcomer = VirtualDevice::connect_as(*relay, kIdA);
  ASSERT_TRUE(newcomer) << newcomer.error().detail();
  auto m = from_alice(takeover, kIdA, &mallory);
  auto sent = (*newcomer)->relay_send(kIdB, proto::Frame{m.first, m.second});
  ASSERT_TRUE(sent);
  auto reply = (*newcomer)->next_matching([&](const proto::Frame& f) {
    const auto* d = std::get_if<msg::RelayDeliver>(&f.message);
    return d != nullptr && d->reply_to == *sent;
  });
  ASSERT_TRUE(reply);
  auto answer = proto::decode_frame(reply->payload);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<msg::Ack>(answer->message), (msg::Ack{false, kKeyMismatch}));
  EXPECT_EQ(group_of(*bob_device, contact), kept) << "group, key and members unchanged";
  EXPECT_EQ((*newcomer)->received("relay_deliver"), 1u) << "only the refusal: no state, no catch-up";
  (*newcomer)->close();
  EXPECT_TRUE(relay->wait_online(kIdA, false));


  // The real alice again; a state that leaves bob's device out removes the
  // group, but her side may not delete bob's history.
  ASSERT_TRUE(relay->drop_nick("alice"));
  ASSERT_TRUE(relay->register_nick("alice", alice.seed, {kIdA}));
  accounts::Payload leave{"state", {{"alice", {ref(kIdA, "A")}}, {"bob", {}}}, "", 1};
  auto got = receive(from_alice(leave));
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(group_of(*bob_device, contact));
  EXPECT_TRUE(std::filesystem::exists(app::chat::chat_file_path(bob_device->folder.path() / "chat", contact)));
}

TEST_F(Receiving, DeclineFromAnOwnDevice) {
  // Bob's other device (listed in his account) withdrew the request to
  // alice: this device drops its copy too.
  bob_device->state->config.lock()->account->devices.push_back(ref(kIdC, "C"));
  bob_device->state->config.lock()->contact_requests.push_back(
      {"r1", "out", "alice", alice.keys.dh_pub, {app::this_device_ref(*bob_device->state)}, "", 1});
  const std::string plain = accounts::payload_record().to_compact({"decline", {{"bob", {}}}, "", 1});
  auto key = crypto::derive_contact_key(bob.keys.dh_secret, alice.keys.dh_pub, contact);
  ASSERT_TRUE(key);
  auto got = receive({msg::Contact{kIdC, "bob", "alice", bob.keys.dh_pub},
                      crypto::aead_seal(*key, crypto::contact_aad(contact, kIdC), crypto::as_bytes(plain))});
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(config_of(*bob_device).contact_requests.empty());
}

TEST_F(Receiving, RefusedKindsAndSides) {
  struct Case {
    msg::Contact message;
    std::string error;
    const char* why;
  };
  auto m = from_alice(request());
  const std::vector<Case> cases = {
      {{kIdA, "carol", "dave", alice.keys.dh_pub}, "этот ник не на этом устройстве", "neither nick is ours"},
      {{kIdA, "bob", "bob", alice.keys.dh_pub}, "bad contact message", "both nicks ours"},
      {{kIdA, "bob", "alice", alice.keys.dh_pub}, "не моё устройство", "an own-device message from a stranger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = receive({c.message, m.second});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  auto odd = receive(from_alice({"hello", {}, "", 1}));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "unexpected contact message");

  // Far more than any honest message holds: refused before the sender is
  // looked up (which would hold it while the relay takes its time).
  const auto lookups = relay->count(kIdB, "relay_nick_get");
  auto large = receive({m.first, crypto::Bytes(accounts::kMaxContactMessageBytes + 1, 7)});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "bad contact message");
  EXPECT_EQ(relay->count(kIdB, "relay_nick_get"), lookups);
}

// The relay is the nick directory: its operator can make nicks up by the
// thousand, each with a device and a request. A device keeps a bounded
// number of them, each bounded in size; a nick already waiting may ask
// again; the burst is written once and told once (the rest of the burst is
// owed to the end of the notice period, longer here than the test).
TEST_F(Receiving, AFloodOfRequestsFromMadeUpNicks) {
  app::Timings timings = app::product_timings();
  timings.contact_notice_period = std::chrono::hours(1);
  TestDevice& dave_device = device(kIdD, "D", true, timings);
  const Nick dave{"dave", seed_of(4)};
  give_nick(dave, {kIdD}, &dave_device);

  struct MadeUp {
    Nick nick;
    std::string device;
  };
  std::vector<MadeUp> made_up;
  for (std::size_t i = 0; i < accounts::kMaxIncomingRequests + 8; ++i) {
    made_up.push_back({Nick{"made-up-" + std::to_string(i), seed_of(static_cast<std::uint8_t>(10 + i))},
                       crypto::new_uuid_v4()});
    give_nick(made_up.back().nick, {made_up.back().device});
  }
  auto request_of = [&](const MadeUp& m, std::vector<app::storage::DeviceRef> devices) {
    accounts::Payload payload{"request", {{m.nick.name, std::move(devices)}}, "hi", clock.now->load()};
    return sealed_contact(m.nick, m.device, dave, payload);
  };
  // The first offers more devices than a request keeps: first one whose id
  // no device has, then devices with names and platforms far longer than a
  // device's.
  std::vector<app::storage::DeviceRef> many{{std::string(65, 'i'), "too long an id", "linux"}};
  for (int i = 0; i < 40; ++i) many.push_back({crypto::new_uuid_v4(), std::string(300, 'n'), std::string(40, 'p')});

  dave_device.shell.clear();
  const std::size_t writes_before = dave_device.config_writes->load();
  std::size_t refused = 0;
  for (std::size_t i = 0; i < made_up.size(); ++i) {
    auto got = receive_on(dave_device, request_of(made_up[i], i == 0 ? many : std::vector{ref(made_up[i].device, "M")}));
    if (!got) {
      EXPECT_EQ(got.error(), accounts::kTooManyRequestsText);
      ++refused;
    }
  }
  EXPECT_EQ(refused, made_up.size() - accounts::kMaxIncomingRequests) << "the nicks past the bound are refused";
  auto again = receive_on(dave_device, request_of(made_up[1], {ref(made_up[1].device, "again")}));
  EXPECT_TRUE(again) << "a nick already waiting may ask again: " << again.error();

  EXPECT_EQ(dave_device.shell.events_named("pet-event").size(), 1u) << "one notice for the burst";
  EXPECT_LE(dave_device.config_writes->load() - writes_before, 2u)
      << "written with the burst's notice, and at most once more soon after";

  // What the device keeps, in memory and, once the last save is written, in
  // its file.
  ASSERT_TRUE(dave_device.state->config.finish_saves(10s));
  auto stored = app::storage::deserialize_config(read_file(dave_device.folder.path() / "config.json"));
  ASSERT_TRUE(stored);
  for (const auto& config : {config_of(dave_device), *stored}) {
    ASSERT_EQ(config.contact_requests.size(), accounts::kMaxIncomingRequests);
    const auto& first = config.contact_requests.front();
    EXPECT_EQ(first.their_nick, made_up[0].nick.name);
    ASSERT_EQ(first.devices.size(), accounts::kMaxRequestDevices);
    EXPECT_EQ(first.devices[0].id, many[1].id) << "the id no device has is left out";
    EXPECT_EQ(first.devices[0].name, std::string(app::kMaxPeerNameChars, 'n'));
    EXPECT_EQ(first.devices[0].platform, std::string(app::kMaxPeerPlatformChars, 'p'));
    EXPECT_EQ(config.contact_requests.back().their_nick, made_up[1].nick.name) << "the one that asked again";
    EXPECT_EQ(config.contact_requests.back().devices, (std::vector{ref(made_up[1].device, "again")}));
  }
}

TEST(ContactPayload, TargetsAndRecord) {
  EXPECT_EQ(accounts::contact_targets({"c", "a", "me", "c", "b", "me"}, "me"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(accounts::contact_targets({"me"}, "me").empty());
  accounts::Payload p{"request", {{"zed", {}}, {"amy", {{"i", "n", "p"}}}}, "t", 5};
  EXPECT_EQ(accounts::payload_record().to_compact(p),
            R"({"kind":"request","devices":{"amy":[{"id":"i","name":"n","platform":"p"}],"zed":[]},"text":"t","at":5})");
  auto no_text = accounts::payload_record().parse(R"({"kind":"state","devices":{},"at":1})");
  ASSERT_TRUE(no_text);
  EXPECT_EQ(no_text->text, "");
  auto no_at = accounts::payload_record().parse(R"({"kind":"state","devices":{}})");
  ASSERT_FALSE(no_at);
  EXPECT_NE(no_at.error().display().find("at"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Two devices through the commands.

class TwoNicks : public Contacts {
 public:
  void SetUp() override {
    Contacts::SetUp();
    a = &device(kIdA, "A");
    b = &device(kIdB, "B");
    give_nick(alice, {kIdA}, a);
    give_nick(bob, {kIdB}, b);
  }

  // Alice asks bob; answers bob's incoming request id.
  std::string alice_asks() {
    EXPECT_EQ(call(*a, "contact_request", R"({"nick":"Bob","devices":[")" + std::string(kIdA) + R"("],"text":" hi "})"),
              (CommandAnswer{true, "null"}));
    EXPECT_TRUE(eventually([&] { return config_of(*b).contact_requests.size() == 1; }));
    auto requests = config_of(*b).contact_requests;
    return requests.empty() ? std::string() : requests[0].id;
  }

  std::string accept(const std::string& id) {
    auto answer =
        call(*b, "contact_answer", R"({"requestId":")" + id + R"(","accept":true,"devices":[")" + kIdB + R"("]})");
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_TRUE(eventually([&] { return group_of(*a, contact).has_value(); }));
    return answer.json;
  }

  Nick alice{"alice", seed_of(1)};
  Nick bob{"bob", seed_of(2)};
  TestDevice* a = nullptr;
  TestDevice* b = nullptr;
  const std::string contact = crypto::contact_id("alice", "bob");
};

TEST_F(TwoNicks, RequestAcceptGivesTheSameChatOnBothSides) {
  const std::string id = alice_asks();
  auto stored = config_of(*b).contact_requests.at(0);
  EXPECT_EQ(stored.text, "hi");
  EXPECT_EQ(stored.their_nick, "alice");
  EXPECT_EQ(config_of(*a).contact_requests.at(0).dir, "out");

  EXPECT_EQ(accept(id), json_text(contact));
  auto ga = group_of(*a, contact);
  auto gb = group_of(*b, contact);
  ASSERT_TRUE(ga && gb);
  EXPECT_EQ(ga->key, gb->key);
  EXPECT_EQ(ga->name, "@bob");
  EXPECT_EQ(gb->name, "@alice");
  ASSERT_EQ(ga->members.size(), 1u);
  ASSERT_EQ(gb->members.size(), 1u);
  EXPECT_EQ(ga->members[0].id, kIdB);
  EXPECT_EQ(gb->members[0].id, kIdA);
  EXPECT_TRUE(config_of(*a).contact_requests.empty());
  EXPECT_TRUE(config_of(*b).contact_requests.empty());

  auto code_a = call(*a, "contact_safety_code", R"({"groupId":")" + contact + R"("})");
  auto code_b = call(*b, "contact_safety_code", R"({"groupId":")" + contact + R"("})");
  EXPECT_TRUE(code_a.ok);
  EXPECT_EQ(code_a, code_b);
  EXPECT_EQ(code_a.json, json_text(crypto::safety_number(alice.keys.dh_pub, bob.keys.dh_pub)));

  // The chat goes through the relay: neither device listens directly.
  auto holds = [&](TestDevice& d, const std::string& text) {
    auto view = app::chat::chat_snapshot(*d.state, contact);
    return std::any_of(view.begin(), view.end(), [&](const auto& r) { return r.text == text; });
  };
  auto sent = app::chat::send_chat_message(a->handle(), contact, "hello bob", std::nullopt, {});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(eventually([&] { return holds(*b, "hello bob"); }));
  sent = app::chat::send_chat_message(b->handle(), contact, "hello alice", std::nullopt, {});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(eventually([&] { return holds(*a, "hello alice"); }));

  // Ending it on alice's side removes her group and chat; bob's side learns
  // alice offers no device any more.
  EXPECT_EQ(call(*a, "contact_remove", R"({"groupId":")" + contact + R"("})"), (CommandAnswer{true, "null"}));
  EXPECT_FALSE(group_of(*a, contact));
  EXPECT_FALSE(std::filesystem::exists(app::chat::chat_file_path(a->folder.path() / "chat", contact)));
  EXPECT_TRUE(eventually([&] {
    auto g = group_of(*b, contact);
    return g && g->contact && g->contact->their_devices.empty();
  }));
}

TEST_F(TwoNicks, DeclineThenBlock) {
  const std::string id = alice_asks();
  EXPECT_EQ(call(*b, "contact_answer", R"({"requestId":")" + id + R"(","accept":false,"devices":[]})"),
            (CommandAnswer{true, "null"}));
  EXPECT_EQ(config_of(*b).declined_nicks.count("alice"), 1u);
  EXPECT_TRUE(eventually([&] { return config_of(*a).contact_requests.empty(); })) << "alice hears the decline";

  // Bob unblocks (which forgets the decline) and then blocks "Alice":
  // stored normalised, so the next request is ignored.
  EXPECT_EQ(call(*b, "contact_block", R"({"nick":"alice","blocked":false})"), (CommandAnswer{true, "null"}));
  EXPECT_EQ(config_of(*b).declined_nicks.count("alice"), 0u);
  EXPECT_EQ(call(*b, "contact_block", R"({"nick":"Alice","blocked":true})"), (CommandAnswer{true, "null"}));
  EXPECT_EQ(call(*b, "contact_block", R"({"nick":"Alice","blocked":true})"), (CommandAnswer{true, "null"}));
  EXPECT_EQ(config_of(*b).blocked_nicks, (std::vector<std::string>{"alice"}));
  LogCapture log("accounts");
  EXPECT_EQ(call(*a, "contact_request", R"({"nick":"bob","devices":[")" + std::string(kIdA) + R"("],"text":""})"),
            (CommandAnswer{true, "null"}));
  EXPECT_TRUE(eventually([&] { return log.contains("info", "request from @alice ignored (declined / blocked)"); }));
  EXPECT_TRUE(config_of(*b).contact_requests.empty());
}

TEST_F(TwoNicks, WithdrawingAnOwnRequestAndCommandRefusals) {
  alice_asks();
  const auto out = config_of(*a).contact_requests.at(0);
  // Accepting one's own request withdraws it.
  EXPECT_EQ(call(*a, "contact_answer", R"({"requestId":")" + out.id + R"(","accept":true,"devices":[")" + kIdA + R"("]})"),
            (CommandAnswer{true, "null"}));
  EXPECT_TRUE(config_of(*a).contact_requests.empty());
  EXPECT_TRUE(config_of(*a).declined_nicks.empty());
  EXPECT_TRUE(eventually([&] { return config_of(*b).contact_requests.empty(); })) << "bob hears the decline";

  app::storage::Group plain;
  plain.id = "g-plain";
  plain.name = "plain";
  plain.key = crypto::base64_encode(crypto::Key32{});
  a->state->config.lock()->groups.push_back(plain);
  struct Case {
    std::string command;
    std::string args;
    std::string error;
    const char* why;
  };
  const std::string mine = std::string(R"([")") + kIdA + R"("])";
  const std::vector<Case> cases = {
      {"contact_set_devices", R"({"groupId":"g-plain","devices":)" + mine + "}", "это не чат по нику", "plain group"},
      {"contact_remove", R"({"groupId":"g-plain"})", "это не чат по нику", "plain group"},
      {"contact_safety_code", R"({"groupId":"nope"})", "это не чат по нику", "no group"},
      {"contact_request", R"({"nick":"alice","devices":[],"text":""})", "Это ваш собственный ник.", "own nick"},
      {"contact_request", R"({"nick":"bob","devices":[],"text":""})", "Отметьте хотя бы одно своё устройство.",
       "no device chosen"},
      {"contact_request", R"({"nick":"nobody","devices":)" + mine + R"(,"text":""})", "Такой ник не найден.",
       "unknown nick"},
      {"contact_answer", R"({"requestId":"x","accept":true,"devices":[]})", "запрос не найден", "unknown request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto before = config_of(*a);
    EXPECT_EQ(call(*a, c.command, c.args), (CommandAnswer{false, json_text(c.error)}));
    EXPECT_EQ(config_of(*a).groups, before.groups);
    EXPECT_EQ(config_of(*a).contact_requests, before.contact_requests);
  }
}

TEST_F(TwoNicks, LeavingAContactChatEndsTheContact) {
  accept(alice_asks());
  // What setup gives the group layer of a product device.
  app::groups::set_contact_leave(*b->state, accounts::remove_contact);
  EXPECT_EQ(call(*b, "leave_group", R"({"groupId":")" + contact + R"("})"), (CommandAnswer{true, "null"}));
  EXPECT_FALSE(group_of(*b, contact));
  EXPECT_TRUE(eventually([&] {
    auto g = group_of(*a, contact);
    return g && g->contact && g->contact->their_devices.empty();
  })) << "alice learns bob offers no device any more";
}

TEST_F(TwoNicks, SetDevicesNeedsAChoiceAndTellsTheContact) {
  accept(alice_asks());
  const auto before = group_of(*a, contact);
  EXPECT_EQ(call(*a, "contact_set_devices", R"({"groupId":")" + contact + R"(","devices":["elsewhere"]})"),
            (CommandAnswer{false, json_text("Отметьте хотя бы одно своё устройство.")}));
  EXPECT_EQ(group_of(*a, contact), before);
  // Alice chooses only a device that is not this one: her group goes, and
  // bob learns the new choice. C joins her nick as linking would make it:
  // listed by the relay and here, both changed under the gate every nick
  // change takes, so no sync pass runs meanwhile to write back the old list.
  run_on(*a, [](app::AppState& state, TestRelay& relay, const Nick& nick) -> asio::awaitable<int> {
    auto hold = co_await accounts::nick_changes(state).enter();
    auto record = relay.nick(nick.name);
    EXPECT_TRUE(record && relay.drop_nick(nick.name));
    EXPECT_TRUE(relay.register_nick(nick.name, nick.seed, {kIdA, kIdC}, record ? record->vault : "",
                                    record ? record->at : 1));
    state.config.lock()->account->devices.push_back(ref(kIdC, "C"));
    co_return 0;
  }(*a->state, *relay, alice));
  EXPECT_EQ(call(*a, "contact_set_devices", R"({"groupId":")" + contact + R"(","devices":[")" + kIdC + R"("]})"),
            (CommandAnswer{true, "null"}));
  EXPECT_FALSE(group_of(*a, contact));
  EXPECT_TRUE(eventually([&] {
    auto g = group_of(*b, contact);
    return g && g->contact && g->contact->their_devices == std::vector<app::storage::DeviceRef>{ref(kIdC, "C")};
  }));
}

}  // namespace
}  // namespace qf::test
