// Putting an existing nick on more devices against the test relay:
// restoring from the phrase, taking devices off, offers from another own
// device, and linking a device by code through a relay room.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/accounts/accounts.h"
#include "app/chat/chat.h"
#include "app/groups/groups.h"
#include "app/relay/relay.h"
#include "app/storage/config.h"
#include "core/account/account.h"
#include "core/crypto/aead.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/pairing.h"
#include "core/labels/labels.h"
#include "core/protocol/frame.h"
#include "support/log_capture.h"
#include "tests/app/accounts/relay_accounts_fixture.h"

namespace qf::test::nick_devices {
namespace {

namespace accounts = app::accounts;
using namespace std::chrono_literals;

// Fills the seed with steps of 7 from b, wrapping at 256 through the cast. seed_of(1) begins 1, 8,
// 15 and seed_of(2) begins 2, 9, 16, so the two differ in each byte, and a test can work out the
// expected phrase or hex again from the same b.
account::Seed seed_of(std::uint8_t b) {
  account::Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(b + i * 7);
  return s;
}

using Nick = TestNick;

// Adds to the relay fixture two nicks with fixed seeds and a way to put a sealed vault beside a
// nick. The tests restore, share or link marta; oskar serves as her contact or as the nick that
// does not match.
class NickDevices : public RelayAccounts {
 public:
  // Stores the nick on the relay with a vault sealed under its key.
  void give_nick_with_vault(const Nick& nick, std::vector<std::string> ids, const accounts::Vault& vault) {
    // The null device means that the nick is put on the relay without being installed on a test
    // device. The vault is sealed with the nick's own keys, so a device that derives them from the
    // seed can open it.
    give_nick(nick, std::move(ids), nullptr, accounts::seal_vault_text(nick.keys, nick.name, vault));
  }
  app::storage::DeviceRef name_of(const std::string& id) override { return {id, "dev " + id.substr(0, 1), "linux"}; }

  // Keeps the order of the refs, so comparing the result checks the order of the devices as well
  // as which ones are there.
  static std::vector<std::string> ids_of(const std::vector<app::storage::DeviceRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.id);
    return out;
  }

  Nick marta{"marta", seed_of(1)};
  Nick oskar{"oskar", seed_of(2)};
};

// json_text supplies the quotes and the escapes. The escapes matter here, because the phrases
// under test hold tabs and a newline that may not stand raw inside a JSON string.
std::string restore_args(const std::string& nick, const std::string& phrase) {
  std::string out = R"({"nick":)" + json_text(nick) + R"(,"phrase":)" + json_text(phrase) + "}";
  return out;
}

// ---------------------------------------------------------------------------
// Restore and adoption

TEST_F(NickDevices, RestorePutsThisDeviceLastAndSetsUpTheVaultsContacts) {
  TestDevice& b = device(kIdB, "B");
  // The one device the vault describes. D is on the relay's list but not in the vault, which is
  // why it is expected below with the name "?" and an empty platform.
  const app::storage::DeviceRef a_ref{kIdA, "Marta PC", "windows"};
  // The relay lists B already (an earlier adoption) and a device the vault
  // does not describe; one contact link names B, another belongs to
  // another nick.
  app::storage::ContactLink with_oskar{"marta", "oskar", oskar.keys.dh_pub, {{kIdB, "old B", "linux"}, a_ref},
                                  {{kIdC, "Oskar PC", "linux"}}};
  // Its first field is "someone", not marta, so it must not be taken for a contact of the restored
  // nick.
  app::storage::ContactLink foreign{"someone", "oskar", oskar.keys.dh_pub, {a_ref}, {{kIdC, "Oskar PC", "linux"}}};
  give_nick_with_vault(marta, {kIdA, kIdB, kIdD}, accounts::Vault{{a_ref}, {with_oskar, foreign}});
  LogCapture log("accounts");

  account::Seed seed = marta.seed;
  const std::string phrase = account::seed_phrase(seed);
  std::string typed = phrase;
  // From here the phrase is bent the way typing or pasting may bend it: tabs between the words,
  // blanks and a newline around them, one capital letter. The restore has to undo this before it
  // looks up the words.
  std::replace(typed.begin(), typed.end(), ' ', '\t');
  typed = "  " + typed + "\n";
  // Index 2 is the first letter of the first word, behind the two spaces put in front one line
  // earlier.
  typed[2] = static_cast<char>(std::toupper(typed[2]));
  const auto changed = b.shell.count("state-changed");
  // The nick is bent too: the leading space, the "@" and the capital must go, so that " @Marta"
  // finds the record of "marta".
  EXPECT_EQ(call(b, "nick_restore", restore_args(" @Marta", typed)), (CommandAnswer{true, "null"}));

  auto account = account_of(b);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->nick, "marta");
  EXPECT_EQ(account->seed, crypto::hex_encode(marta.seed));
  // The relay lists A, B, D. B is taken out of its old place and appended, which gives A, D, B
  // without a second entry for B.
  EXPECT_EQ(account->devices, (std::vector<app::storage::DeviceRef>{a_ref, {kIdD, "?", ""}, app::this_device_ref(*b.state)}))
      << "in the relay's order, this device once and last";
  EXPECT_EQ(relay->nick("marta")->devices, (std::vector<std::string>{kIdA, kIdD, kIdB}));
  // The number logged equals the links in the vault, both with_oskar and foreign.
  EXPECT_TRUE(log.contains("info", "nick @marta is now on this device (2 contacts)"));

  // The command answers null, so the chat is found by its id, which can be derived from the two
  // nicks alone.
  auto chat = group_of(b, crypto::contact_id("marta", "oskar"));
  ASSERT_TRUE(chat) << "the contact of this nick became a chat";
  ASSERT_TRUE(chat->contact);
  // The stored link had B first, under an old name, and A second. It follows the same rule as the
  // nick's list: this device goes last.
  EXPECT_EQ(ids_of(chat->contact->my_devices), (std::vector<std::string>{kIdA, kIdB})) << "B moved to the end";
  // Waits instead of counting, because the frame may reach the relay after the command has
  // answered.
  EXPECT_TRUE(relay->wait_frame(kIdB, "relay_send")) << "the contact is told the chat's state";
  EXPECT_GT(b.shell.count("state-changed"), changed);
  EXPECT_EQ(call(b, "nick_phrase"), (CommandAnswer{true, json_text(phrase)})) << "the same phrase back";
}

TEST_F(NickDevices, PhraseFaultsAreRefusedBeforeAnyRelayTraffic) {
  TestDevice& b = device(kIdB, "B");
  give_nick(marta, {kIdA});
  const std::string good = account::seed_phrase(marta.seed);
  // Swaps the last word for another word of the list, so that the checksum is the sole fault. The
  // choice of two words avoids putting back the same one: a phrase ending in "zoo" gets "abandon".
  // The seed is fixed, so the result is the same in each run.
  std::string wrong_sum = good.substr(0, good.rfind(' ')) + " " +
                          (good.substr(good.rfind(' ') + 1) == "zoo" ? "abandon" : "zoo");
  struct Case {
    std::string phrase;
    const char* why;
  };
  // Six different faults share one error text. A wrong number of words, an unknown word and a
  // failed checksum are not told apart for the user.
  const Case cases[] = {
      {good.substr(0, good.rfind(' ')), "11 words"},
      {good + " abandon", "13 words"},
      {"", "no word"},
      {"   \t ", "white space only"},
      {wrong_sum, "every word known, the checksum wrong"},
      {good.substr(0, good.rfind(' ')) + " quillfern", "a word outside the list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(call(b, "nick_restore", restore_args("marta", c.phrase)),
              (CommandAnswer{false, json_text(accounts::kBadPhraseText)}));
  }
  // The vault request is what a restore would need from the relay. A count of zero shows that the
  // phrase was judged on the device first.
  EXPECT_EQ(relay->count(kIdB, "relay_nick_vault"), 0u);
  EXPECT_FALSE(account_of(b));
  EXPECT_EQ(call(b, "nick_phrase"), (CommandAnswer{false, json_text(accounts::kNoAccountText)}));
}

TEST_F(NickDevices, AdoptionRefusalsStoreNothing) {
  TestDevice& b = device(kIdB, "B");
  TestDevice& off = device(kIdC, "C", /*online=*/false);
  // The vault holds a contact on purpose: were it applied before a refusal, a chat would appear
  // and the check for empty groups below would catch it.
  give_nick_with_vault(
      marta, {kIdA},
      accounts::Vault{{}, {app::storage::ContactLink{"marta", "oskar", oskar.keys.dh_pub, {}, {{kIdD, "O", ""}}}}});
  // The record is dated one hour (3,600,000 ms) ahead of the test clock. The relay takes a change
  // at a later time only, so what B signs with the present time is refused, although nick and seed
  // are right.
  ASSERT_TRUE(relay->register_nick("late", marta.seed, {kIdA}, "", clock.now->load() + 3'600'000));
  struct Case {
    TestDevice* on;
    std::string nick;
    account::Seed seed;
    std::string error;
    const char* why;
  };
  // The first four errors are texts for the user; "stale" is the relay's own word, passed on
  // unchanged.
  const Case cases[] = {
      {&b, "marta", oskar.seed, "Фраза не подходит к этому нику.", "another nick's seed"},
      {&b, "nobody", marta.seed, "Такой ник не найден.", "a nick the relay does not know"},
      {&b, "m", marta.seed, std::string(accounts::kBadNickText), "no valid nick"},
      {&off, "marta", marta.seed, std::string(accounts::kNoRelayText), "no relay connection"},
      {&b, "late", marta.seed, "stale", "the publication is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Calls the adoption below the command, past the parsing of the phrase, so that a case can
    // pair a nick with a seed that does not belong to it.
    auto adopted = run_on(*c.on, accounts::adopt_nick(c.on->handle(), c.nick, c.seed));
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error(), c.error);
    EXPECT_FALSE(account_of(*c.on));
    EXPECT_TRUE(c.on->state->config.lock()->groups.empty()) << "no chat created";
  }
  // B was refused several times, once as late as the publication, and marta's record still names A
  // alone.
  EXPECT_EQ(relay->nick("marta")->devices, (std::vector<std::string>{kIdA}));

  // A device with a nick is refused by name.
  give_nick(oskar, {kIdB}, &b);
  // The nick exists, the seed fits and B is online, so what stops this adoption is the nick B
  // already holds.
  auto again = run_on(b, accounts::adopt_nick(b.handle(), "marta", marta.seed));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "на этом устройстве уже есть ник @oskar");
}

// A failed save is logged at error level with the path; the nick is on
// this device in memory and on the relay.
TEST_F(NickDevices, AdoptionWithUnwritableSettingsLogsThePath) {
  TestDevice& b = device(kIdB, "B");
  give_nick(marta, {kIdA});
  LogCapture log("accounts");
  // A directory stands where the settings' temporary file would be written, so the save fails.
  // Unlike taking away the write permission, this works for a test run as root too.
  std::filesystem::create_directories(b.state->data_dir / "config.json.tmp");
  auto adopted = run_on(b, accounts::adopt_nick(b.handle(), "marta", marta.seed));
  // The failed save does not turn the adoption into an error, so the log line is what reports it.
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_TRUE(log.contains("error", (b.state->data_dir / "config.json").string()));
  // Looks through each captured line, not just the error, for the seed in hex.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(crypto::hex_encode(marta.seed)), std::string::npos) << line;
}

// ---------------------------------------------------------------------------
// Device removal

TEST_F(NickDevices, RemovingDevices) {
  // One row per removal. relay_after also serves as the list expected on this device and in the
  // chat, so a row with kept_here set must give a list.
  struct Case {
    std::vector<std::string> before;
    std::string remove;
    std::optional<std::vector<std::string>> relay_after;  // none: the nick is gone
    bool kept_here;
    bool contact_told;
    const char* why;
  };
  const Case cases[] = {
      {{kIdA, kIdB, kIdC}, kIdC, std::vector<std::string>{kIdA, kIdB}, true, true, "another device of three"},
      {{kIdA, kIdB}, kIdD, std::vector<std::string>{kIdA, kIdB}, true, false, "an id not in the list"},
      {{kIdA, kIdB}, kIdA, std::vector<std::string>{kIdB}, false, true, "this device while another stays"},
      {{kIdA}, kIdA, std::nullopt, false, false, "the only device: the nick is deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // gtest runs SetUp once for the test, not once per row, so each pass drops the last row's
    // devices and builds the fixture again by hand. Otherwise nicks, chats and connections of one
    // row would carry over to the next.
    dispatchers.clear();
    devices.clear();
    SetUp();
    TestDevice& a = device(kIdA, "A");
    give_nick(marta, c.before, &a);
    const std::string contact = crypto::contact_id("marta", "oskar");
    app::storage::ContactLink link{"marta", "oskar", oskar.keys.dh_pub, {}, {{kIdD, "Oskar PC", "linux"}}};
    // The contact link starts with the same devices as the nick, so a removal has to change both
    // lists. In the first row A, B, C must become A, B in each.
    for (const auto& id : c.before) link.my_devices.push_back({id, "dev", "linux"});
    ASSERT_TRUE(accounts::apply_contact_link(a.handle(), link));
    // Taken after the setup, which can publish by itself. The checks below compare against this
    // count and look at frames after the mark, so they see what the removal sent.
    const auto sets = relay->count(kIdA, "relay_nick_set");
    const auto mark = relay->mark();

    EXPECT_EQ(call(a, "nick_remove_device", R"({"deviceId":")" + c.remove + R"("})"), (CommandAnswer{true, "null"}));
    auto record = relay->nick("marta");
    // While a device is left, the shorter list is published with relay_nick_set. Taking A from a
    // list of A alone leaves nothing, and the record is then dropped instead of being published
    // empty.
    if (c.relay_after) {
      ASSERT_TRUE(record);
      EXPECT_EQ(record->devices, *c.relay_after);
      EXPECT_GT(relay->count(kIdA, "relay_nick_set"), sets) << "published, also when nothing changed";
      EXPECT_EQ(relay->count(kIdA, "relay_nick_drop"), 0u);
    } else {
      EXPECT_FALSE(record);
      EXPECT_EQ(relay->count(kIdA, "relay_nick_drop"), 1u);
    }
    auto account = account_of(a);
    EXPECT_EQ(account.has_value(), c.kept_here);
    if (account) {
      // Reading relay_after without a check relies on the table: the rows that keep the nick here
      // all give a list.
      EXPECT_EQ(ids_of(account->devices), *c.relay_after);
    }
    if (!c.kept_here) {
      EXPECT_FALSE(group_of(a, contact)) << "the nick's chats leave with it";
    }

    if (c.contact_told) {
      EXPECT_TRUE(relay->wait_frame(kIdA, "relay_send", 10s, mark));
    } else {
      // The deliveries would have been started before the command answered;
      // a later round trip through the same relay lets them reach it first.
      ASSERT_TRUE(call(a, "nick_lookup", R"({"nick":"oskar"})").ok);
      // With 0ms this looks at what has arrived so far and does not wait for more.
      EXPECT_FALSE(relay->wait_frame(kIdA, "relay_send", 0ms, mark));
    }
    if (c.contact_told && c.kept_here) {
      auto chat = group_of(a, contact);
      ASSERT_TRUE(chat);
      EXPECT_EQ(ids_of(chat->contact->my_devices), *c.relay_after);
    }
  }
}

// A restore starts a sync pass that publishes the list again; a removal
// asked for at once must not cross it. The clock stands still, so both
// would sign the same time after the restore's and the relay would refuse
// the later one as "stale".
TEST_F(NickDevices, RemovalRightAfterARestoreWaitsForItsSyncPass) {
  TestDevice& b = device(kIdB, "B");
  // The record starts with no device, so the restore makes B the sole one and removing B has to
  // delete the nick.
  give_nick(marta, {});
  EXPECT_EQ(call(b, "nick_restore", restore_args("marta", account::seed_phrase(marta.seed))),
            (CommandAnswer{true, "null"}));
  // Nothing is awaited between the two commands. That is the point of the test: a wait here would
  // let the sync pass end by itself and hide a crossing.
  EXPECT_EQ(call(b, "nick_remove_device", R"({"deviceId":")" + std::string(kIdB) + R"("})"),
            (CommandAnswer{true, "null"}));
  EXPECT_FALSE(relay->nick("marta")) << "the only device left: the nick is deleted";
  EXPECT_FALSE(account_of(b));
  EXPECT_EQ(relay->count(kIdB, "relay_nick_drop"), 1u);
}

// ---------------------------------------------------------------------------
// Sharing with another own device

TEST(ShareRecord, WrittenAndReadForms) {
  // The written form is pinned character by character, key order and missing spaces included,
  // while the reader below accepts several forms.
  EXPECT_EQ(accounts::serialize_share({"marta", "00ff"}), R"({"nick":"marta","seed":"00ff"})");
  // error_part is looked for inside the message, so the reader may put more text around it. It is
  // empty for the rows that must succeed.
  struct Case {
    std::string text;
    std::optional<accounts::Share> share;
    const char* error_part;
    const char* why;
  };
  const Case cases[] = {
      {R"({"seed":"00ff","nick":"marta"})", accounts::Share{"marta", "00ff"}, "", "keys in any order"},
      {R"( ["marta","00ff"] )", accounts::Share{"marta", "00ff"}, "", "the array form, white space around"},
      {R"({"nick":"marta","x":1,"seed":"00ff"})", accounts::Share{"marta", "00ff"}, "", "other keys skipped"},
      {R"({"nick":"marta"})", std::nullopt, "missing field `seed`", "no seed"},
      {R"({"nick":"a","nick":"b","seed":"00"})", std::nullopt, "duplicate field `nick`", "a key twice"},
      {R"({"nick":"marta","seed":"00ff"} x)", std::nullopt, "trailing", "more than white space after it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto read = accounts::deserialize_share(c.text);
    if (c.share) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.share);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
    }
  }
}

TEST_F(NickDevices, OffersFromAnOwnDeviceAndTheAnswers) {
  TestDevice& e = device(kIdC, "E");
  const std::string share = accounts::serialize_share({"marta", crypto::hex_encode(marta.seed)});
  // Hands the body straight to the handler, as if it had come from the device named in from. The
  // result is what the sending device would be told.
  auto offer = [&](TestDevice& d, const std::string& from, const std::string& body) {
    return accounts::handle_account_share(d.handle(), from, crypto::as_bytes(body));
  };
  auto state_json = [&](TestDevice& d) { return call(d, "get_state").json; };

  // Nothing pending: answering does nothing, not even an event.
  auto events = e.shell.count("state-changed");
  EXPECT_EQ(call(e, "nick_answer_share", R"({"accept":true})"), (CommandAnswer{true, "null"}));
  EXPECT_EQ(e.shell.count("state-changed"), events);

  // Two offers in a row: the second stays; the seed never shows.
  ASSERT_TRUE(offer(e, "Laptop", accounts::serialize_share({"other", "00"})));
  ASSERT_TRUE(offer(e, "Marta PC", share));
  EXPECT_EQ(e.shell.count("state-changed"), events + 2);
  const std::string snapshot = state_json(e);
  // The closing brace is part of the expected text, so the view ends after the nick and has no
  // further key that could carry the seed.
  EXPECT_NE(snapshot.find(R"("pending_share":{"from_name":"Marta PC","nick":"marta"})"), std::string::npos)
      << snapshot;
  EXPECT_EQ(snapshot.find(crypto::hex_encode(marta.seed)), std::string::npos);

  // Declining empties the slot and tells the page.
  EXPECT_EQ(call(e, "nick_answer_share", R"({"accept":false})"), (CommandAnswer{true, "null"}));
  EXPECT_EQ(e.shell.count("state-changed"), events + 3);
  EXPECT_FALSE(accounts::pending_share_view(*e.state));

  // A damaged seed fails only when accepted, and the offer is gone.
  ASSERT_TRUE(offer(e, "Marta PC", accounts::serialize_share({"marta", std::string(30, 'a')})));
  EXPECT_EQ(call(e, "nick_answer_share", R"({"accept":true})"),
            (CommandAnswer{false, json_text(accounts::kBadSeedText)}));
  EXPECT_FALSE(accounts::pending_share_view(*e.state));

  // Accepting adopts the nick.
  give_nick(marta, {kIdA});
  ASSERT_TRUE(offer(e, "Marta PC", share));
  EXPECT_EQ(call(e, "nick_answer_share", R"({"accept":true})"), (CommandAnswer{true, "null"}));
  ASSERT_TRUE(account_of(e));
  EXPECT_EQ(relay->nick("marta")->devices, (std::vector<std::string>{kIdA, kIdC}));

  // Now holding marta: the same nick is a silent success, another refused.
  EXPECT_TRUE(offer(e, "Marta PC", share));
  auto other = offer(e, "Marta PC", accounts::serialize_share({"oskar", "00"}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "на этом устройстве уже другой ник: @marta");
  EXPECT_FALSE(accounts::pending_share_view(*e.state));

  // A payload that is no Share: the reader's text goes back to the sender.
  TestDevice& f = device(kIdD, "F");
  auto bad = offer(f, "X", R"({"nick":"marta"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("missing field `seed`"), std::string::npos);

  // The sending side's own refusals.
  EXPECT_EQ(call(f, "nick_share", R"({"deviceId":"x"})"), (CommandAnswer{false, json_text(accounts::kNoAccountText)}));
  // E holds a nick, so it gets past the account check and fails on the unknown device "x".
  EXPECT_EQ(call(e, "nick_share", R"({"deviceId":"x"})"),
            (CommandAnswer{false, json_text("это устройство не в ваших группах")}));
}

// ---------------------------------------------------------------------------
// Linking by code

TEST(LinkText, CodesAndLinkTexts) {
  using T = accounts::LinkTarget;
  // target holds the code and, if given, the device to ask directly. Without a device the code is
  // a typed one, to be joined through a relay room.
  struct Case {
    std::string text;
    std::optional<T> target;
    const char* why;
  };
  // Blanks and hyphens inside a code are dropped before its digits are counted: "123 456" and
  // "123-456" both give 123456, while five or seven digits are no code. A text that has the prefix
  // but no device id is refused, not read as a typed code.
  const Case cases[] = {
      {"quillfern:link/abc/123 456", T{"123456", "abc"}, "a link text: the device, no room join"},
      {" 123-456 ", T{"123456", std::nullopt}, "a typed code, trimmed, with a hyphen"},
      {"\u00a0123456\u3000", T{"123456", std::nullopt}, "Unicode white space trimmed"},
      {"quillfern:link/a/b/123456", std::nullopt, "split at the first slash: the code part is not a code"},
      {"quillfern:link/123456", std::nullopt, "digits right after the prefix"},
      {"quillfern:link//123456", std::nullopt, "an empty device id"},
      {"quillfern:link/" + std::string(64, 'x') + "/123456", T{"123456", std::string(64, 'x')}, "a 64-byte id"},
      {"quillfern:link/" + std::string(65, 'x') + "/123456", std::nullopt, "a 65-byte id"},
      {"Quillfern:link/abc/123456", std::nullopt, "the prefix is case-sensitive"},
      {"12345", std::nullopt, "five digits"},
      {"1234567", std::nullopt, "seven digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(accounts::parse_link_text(c.text), c.target);
  }
}

// The offering device A holds marta; the joiner's side is played here with
// the pairing functions, so each message can be bent.
class LinkOffer : public NickDevices {
 public:
  // The base SetUp must run first, since the device and the nick are made on what it prepares.
  void SetUp() override {
    NickDevices::SetUp();
    a = &device(kIdA, "A");
    give_nick(marta, {kIdA}, a);
    // The lambda holds its own reference to the counter, so it stays valid whoever goes first,
    // fixture or device. This clock times the single attempts; the expiry of the offer follows the
    // fixture's other clock, so a test can move one without the other.
    accounts::set_link_clock(*a->state,
                             [t = mono] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(t->load())); });
  }

  // Opens an offer on A and returns its code. An answer that is no JSON gives an empty string,
  // after the failed expectation was reported.
  std::string open() {
    auto opened = call(*a, "nick_link_open");
    EXPECT_TRUE(opened.ok) << opened.json;
    auto parsed = json::parse(opened.json);
    return parsed ? std::string(parsed->find("code")->as_string()) : std::string();
  }

  // What the joining side knows after a start. confirm_hex stays empty and opened false if the
  // offer refused or no keys came out; reply is kept in both cases so that the refusal can be
  // read.
  struct Joiner {
    std::string confirm_hex;
    bool opened = false;
    proto::Frame reply;
  };
  // One link_start from `id` with `code`; opens the reply as the joiner
  // would.
  Joiner start(const std::string& id, const std::string& code) {
    // Each call begins a new handshake, so calling start twice with the same code uses up two
    // attempts on A.
    crypto::PairingState side = crypto::pairing_start(code, false);
    // The newline in the name is deliberate: the log test expects it escaped, so that a device
    // name cannot begin a log line of its own.
    msg::DeviceInfo dev{id, "Joiner\nfake line", "linux", ""};
    Joiner j;
    j.reply = accounts::handle_link_start(a->handle(), dev, side.message_hex());
    auto* reply = std::get_if<msg::LinkReply>(&j.reply.message);
    if (reply == nullptr) return j;
    // Finishing consumes the pairing state. A wrong code does not show here: the two sides just
    // hold different keys, and the payload then fails to open in the next step.
    auto keys = crypto::pairing_finish(std::move(side), *crypto::hex_decode(reply->spake));
    if (!keys) return j;
    j.opened = crypto::aead_open(keys->enc, labels::kNickShareAad, j.reply.payload).has_value();
    j.confirm_hex = crypto::hex_encode(keys->confirm);
    return j;
  }
  // Gives the error of a refusing Ack, and none for a good Ack or any other message.
  // EXPECT_FALSE(refusal(x)) therefore says "not refused", not "answered with an Ack".
  static std::optional<std::string> refusal(const proto::Frame& f) {
    auto* ack = std::get_if<msg::Ack>(&f.message);
    if (ack == nullptr || ack->ok) return std::nullopt;
    return ack->error;
  }
  // 99 stands for "no offer in the slot". It is out of reach for a real count, since the fifth
  // attempt closes the offer.
  std::uint32_t wrong() { return accounts::pending_link(*a->state) ? accounts::pending_link(*a->state)->wrong_codes : 99; }

  TestDevice* a = nullptr;
  std::shared_ptr<std::atomic<std::int64_t>> mono = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
};

TEST_F(LinkOffer, OpenAndCloseCommands) {
  // B is online without a nick and C has a nick but no connection, so each of the two refusals has
  // a single cause.
  TestDevice& nobody = device(kIdB, "B");
  TestDevice& offline = device(kIdC, "C", /*online=*/false);
  give_nick(oskar, {kIdC}, &offline);
  EXPECT_EQ(call(nobody, "nick_link_open"), (CommandAnswer{false, json_text(accounts::kNoAccountText)}));
  EXPECT_EQ(call(offline, "nick_link_open"), (CommandAnswer{false, json_text(accounts::kNoRelayText)}));

  const std::string first = open();
  // The command answers before the relay is sure to have the room, hence the polling. The room's
  // name is derived from the code, so it can be asked for directly.
  EXPECT_TRUE(eventually([&] { return relay->room_owner(crypto::nick_link_room(first)) == std::string(kIdA); }));
  auto second = call(*a, "nick_link_open");
  auto parsed = json::parse(second.json);
  ASSERT_TRUE(parsed);
  const std::string code(parsed->find("code")->as_string());
  EXPECT_EQ(parsed->find("qr")->as_string(), crypto::link_uri(kIdA, code));
  // 300,000 ms are five minutes. The comparison can be exact because the test clock stands still.
  EXPECT_EQ(parsed->find("expires_at")->as_u64(), clock.now->load() + 300'000);
  EXPECT_TRUE(relay->wait_frame(kIdA, "relay_pair_close")) << "the first room closed";
  EXPECT_TRUE(eventually([&] { return relay->room_owner(crypto::nick_link_room(code)) == std::string(kIdA); }));

  EXPECT_EQ(call(*a, "nick_link_close"), (CommandAnswer{true, "null"}));
  EXPECT_FALSE(accounts::pending_link(*a->state));
  EXPECT_TRUE(eventually([&] { return !relay->room_owner(crypto::nick_link_room(code)); }));
}

TEST_F(LinkOffer, AGoodLinkClosesTheOfferAndStartsTheSyncs) {
  const std::string code = open();
  LogCapture log("accounts");
  Joiner j = start(kIdB, code);
  ASSERT_TRUE(j.opened);
  EXPECT_TRUE(log.contains("info", "Joiner\\x0afake line is joining my nick")) << testing::PrintToString(log.lines());
  // Empties the event list so that the indexes 0 and 1 below count from the confirmation, not from
  // the opening of the offer.
  a->shell.clear();
  auto done = accounts::handle_link_done(a->handle(), kIdB, j.confirm_hex);
  EXPECT_FALSE(refusal(done));
  EXPECT_FALSE(accounts::pending_link(*a->state));
  EXPECT_EQ(accounts::link_attempt_count(*a->state), 0u);
  auto events = a->shell.events();
  // A lower bound, because the syncs that start now can add events of their own. What is fixed is
  // the order: nick-linked comes before the first state-changed.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].event, "nick-linked");
  EXPECT_EQ(events[1].event, "state-changed");
  EXPECT_EQ(a->shell.count("nick-linked"), 1u);
}

TEST_F(LinkOffer, WrongAndLateConfirmationsCountOne) {
  // Each row spoils one thing about a confirmation that would otherwise be good: its age, its
  // letter case or its sender.
  struct Case {
    std::function<std::string(const Joiner&)> confirm;
    std::int64_t later_ms;
    std::string id;
    const char* why;
  };
  auto upper = [](const Joiner& j) {
    std::string s = j.confirm_hex;
    for (char& ch : s) ch = static_cast<char>(std::toupper(ch));
    return s;
  };
  const Case cases[] = {
      {[](const Joiner& j) { return j.confirm_hex; }, 60'000, kIdB, "60 s after the start"},
      {upper, 0, kIdB, "differing only in letter case"},
      {[](const Joiner& j) { return j.confirm_hex; }, 0, kIdD, "from a device without an attempt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A refused confirmation leaves the offer open, so the last row's offer is closed here. In the
    // first pass there is none to close, and the answer is ignored.
    call(*a, "nick_link_close");
    const std::string code = open();
    Joiner j = start(kIdB, code);
    ASSERT_TRUE(j.opened);
    // The start has already counted, so this is 1, and the failed confirmation makes it 2. One
    // joiner can thus cost the offer two of its five attempts.
    const auto before = wrong();
    *mono += c.later_ms;
    auto done = accounts::handle_link_done(a->handle(), c.id, c.confirm(j));
    EXPECT_EQ(refusal(done), std::string(accounts::kLinkWrongCodeText));
    EXPECT_EQ(wrong(), before + 1);
    EXPECT_EQ(a->shell.count("nick-linked"), 0u);
  }
  // Just under the limit is still good.
  const std::string code = open();
  // Marks the edge from the other side: 60,000 ms were refused above and 59,999 ms pass, so an
  // attempt must be younger than 60 s.
  Joiner j = start(kIdB, code);
  *mono += 59'999;
  EXPECT_FALSE(refusal(accounts::handle_link_done(a->handle(), kIdB, j.confirm_hex)));
}

TEST_F(LinkOffer, EveryStartUsesUpOneOfFiveAttempts) {
  const std::string code = open();
  // Codes are not fixed, so "000000" could be the right one; in that case the guess moves to
  // "111111".
  const std::string wrong_code = code == "000000" ? "111111" : "000000";
  // A wrong guess still gets a reply, which does not open.
  Joiner guess = start(kIdB, wrong_code);
  // The offering side answers a wrong code like a right one. The joiner alone finds out, when the
  // payload does not open.
  EXPECT_TRUE(std::holds_alternative<msg::LinkReply>(guess.reply.message));
  EXPECT_FALSE(guess.opened);
  EXPECT_EQ(wrong(), 1u);
  // Malformed handshakes are refused and count the same.
  for (const char* spake : {"zz", "abcd"}) {
    SCOPED_TRACE(spake);
    auto reply = accounts::handle_link_start(a->handle(), msg::DeviceInfo{kIdB, "B", "linux", ""}, spake);
    EXPECT_EQ(refusal(reply), std::string(accounts::kLinkHandshakeText));
  }
  EXPECT_EQ(wrong(), 3u);
  (void)start(kIdB, wrong_code);
  EXPECT_EQ(wrong(), 4u);
  LogCapture log("accounts");
  const auto mark = relay->mark();
  // The fifth is answered, with the right code even, and closes the offer.
  Joiner fifth = start(kIdB, code);
  EXPECT_TRUE(fifth.opened);
  EXPECT_FALSE(accounts::pending_link(*a->state));
  EXPECT_TRUE(log.contains("warn", "too many wrong link codes — closed"));
  EXPECT_TRUE(relay->wait_frame(kIdA, "relay_pair_close", 10s, mark));
  // A sixth finds no offer; the fifth can still finish within its minute.
  EXPECT_EQ(refusal(start(kIdB, code).reply), std::string(accounts::kLinkExpiredText));
  EXPECT_FALSE(refusal(accounts::handle_link_done(a->handle(), kIdB, fifth.confirm_hex)));
}

TEST_F(LinkOffer, ExpiredOffersAreRefusedAndNotReopened) {
  const std::string code = open();
  // The room must be open before the frames are counted below, or a late first opening would look
  // like a second one.
  ASSERT_TRUE(eventually([&] { return relay->room_owner(crypto::nick_link_room(code)) == std::string(kIdA); }));
  const auto expires = accounts::pending_link(*a->state)->expires_at;
  clock.set(expires - 1);
  // The room is named up to the last millisecond before the expiry and withheld just after it,
  // although the offer itself stays in the slot.
  EXPECT_EQ(accounts::pending_link_room(*a->state), crypto::nick_link_room(code));
  clock.set(expires + 1);
  EXPECT_FALSE(accounts::pending_link_room(*a->state));
  EXPECT_TRUE(accounts::pending_link(*a->state)) << "left in the slot";
  EXPECT_EQ(refusal(start(kIdB, code).reply), std::string(accounts::kLinkExpiredText));
  EXPECT_EQ(accounts::pending_link(*a->state)->wrong_codes, 0u) << "not counted";

  // After a new login the relay opens only the rooms the device names.
  const auto opens = relay->count(kIdA, "relay_pair_open");
  const auto mark = relay->mark();
  relay->close_session(kIdA);
  // Waits for the old session to end first. Asking for "online" at once could be met by the
  // session that is being closed.
  ASSERT_TRUE(relay->wait_online(kIdA, false));
  ASSERT_TRUE(relay->wait_online(kIdA, true, 20s));
  ASSERT_TRUE(relay->wait_frame(kIdA, "relay_login", 10s, mark));
  // The relay seeing the device online and the device knowing itself connected are two separate
  // states; the lookup below needs the second.
  ASSERT_TRUE(eventually([&] { return app::relay::relay_connected(*a->state); }));
  // The login's answer arrives before anything re-opened would be sent;
  // a frame sent after the login proves the room frames had their turn.
  auto looked = call(*a, "nick_lookup", R"({"nick":"marta"})");
  EXPECT_TRUE(looked.ok) << looked.json;
  EXPECT_EQ(relay->count(kIdA, "relay_pair_open"), opens) << "not opened again";
}

TEST_F(LinkOffer, JoiningThroughTheRelay) {
  TestDevice& b = device(kIdB, "B");
  TestDevice& c = device(kIdC, "C");
  TestDevice& d = device(kIdD, "D");

  // Refusals on the joining side, before any relay traffic.
  EXPECT_EQ(call(b, "nick_link_join", R"({"text":"quillfern:link/123456"})"),
            (CommandAnswer{false, json_text(accounts::kNotACodeText)}));
  EXPECT_EQ(call(*a, "nick_link_join", R"({"text":"123456"})"),
            (CommandAnswer{false, json_text("на этом устройстве уже есть ник @marta")}));
  // No offer open: the room is unknown.
  EXPECT_EQ(call(b, "nick_link_join", R"({"text":"123456"})"),
            (CommandAnswer{false, json_text(accounts::kCodeNotFoundText)}));

  // A wrong code through the link text: no link_done is sent.
  std::string code = open();
  const std::string wrong_code = code == "000000" ? "111111" : "000000";
  // A link text names A, so the wrong code reaches the offer and fails when the reply does not
  // open. Typed by itself, the same code would lead to a room that does not exist and give the
  // "not found" text instead.
  EXPECT_EQ(call(b, "nick_link_join", R"({"text":"quillfern:link/)" + std::string(kIdA) + "/" + wrong_code + "\"}"),
            (CommandAnswer{false, json_text(accounts::kJoinWrongCodeText)}));
  EXPECT_EQ(relay->count(kIdB, "relay_pair_join"), 1u) << "only the failed plain code above joined a room";
  EXPECT_EQ(accounts::link_attempt_count(*a->state), 1u) << "the attempt waits; no link_done came";
  EXPECT_FALSE(account_of(b));

  // The right code typed: through the room.
  EXPECT_EQ(call(b, "nick_link_join", R"({"text":" )" + code.substr(0, 3) + "-" + code.substr(3) + " \"}"),
            (CommandAnswer{true, "null"}));
  ASSERT_TRUE(account_of(b));
  EXPECT_EQ(account_of(b)->nick, "marta");
  EXPECT_EQ(relay->nick("marta")->devices, (std::vector<std::string>{kIdA, kIdB}));
  EXPECT_FALSE(accounts::pending_link(*a->state));
  EXPECT_EQ(a->shell.count("nick-linked"), 1u);

  // The link text of a new offer, to a third device, once the pass the
  // adoption started has ended (the relay takes each change of the nick at a
  // later time only; concurrent publications would race).
  ASSERT_TRUE(eventually([&] { return account_of(b)->synced; }));
  // The clock does not run by itself. Without this step the next publication could carry a time
  // the relay has already seen for marta and be refused.
  clock.advance(10'000);
  code = open();
  EXPECT_EQ(call(c, "nick_link_join", R"({"text":")" + crypto::link_uri(kIdA, code) + "\"}"),
            (CommandAnswer{true, "null"}));
  // With the device named in the link text, C asks A directly and needs no room.
  EXPECT_EQ(relay->count(kIdC, "relay_pair_join"), 0u);
  EXPECT_EQ(relay->nick("marta")->devices, (std::vector<std::string>{kIdA, kIdB, kIdC}));

  // An expired offer: the joiner shows the offering device's text.
  code = open();
  // One millisecond past the five minutes of the offer opened just before.
  clock.advance(300'001);
  EXPECT_EQ(call(d, "nick_link_join", R"({"text":")" + crypto::link_uri(kIdA, code) + "\"}"),
            (CommandAnswer{false, json_text(accounts::kLinkExpiredText)}));
}

// link_start and link_done reach the offer only from the device they name.
TEST_F(LinkOffer, RelayDispatchChecksTheSender) {
  const std::string code = open();
  crypto::PairingState side = crypto::pairing_start(code, false);
  // As the relay's delivery task hands a message over: by the relay way,
  // the relay naming the sender.
  auto deliver = [&](const std::string& from, msg::Message m) -> std::optional<proto::Frame> {
    // The sender is passed beside the frame, as the relay names it. The handler can compare it
    // with the device the message claims to come from.
    auto answer = run_on(*a, a->host.inbox.receive(proto::Frame{std::move(m), {}}, app::transport::from_relay(from)));
    if (!answer) return std::nullopt;
    return std::move(*answer);
  };
  // The relay says C, the message says B. It is refused before the handshake, so the offer's count
  // stays at 0 and the false sender uses up no attempt.
  auto spoofed = deliver(kIdC, msg::LinkStart{{kIdB, "B", "linux", ""}, side.message_hex()});
  ASSERT_TRUE(spoofed);
  EXPECT_EQ(refusal(*spoofed), std::string("only encrypted group messages via relay"));
  EXPECT_EQ(wrong(), 0u);
  // The same handshake message again, now with matching names. It gets a reply, which shows that
  // the sender alone caused the refusal above.
  auto started = deliver(kIdB, msg::LinkStart{{kIdB, "B", "linux", ""}, side.message_hex()});
  ASSERT_TRUE(started);
  EXPECT_TRUE(std::holds_alternative<msg::LinkReply>(started->message));
  // Sixty-four zeros have the form of a confirmation but the wrong value. The wrong-code text
  // proves that the message got through to the offer instead of being stopped at the dispatch.
  auto done = deliver(kIdB, msg::LinkDone{std::string(64, '0')});
  ASSERT_TRUE(done);
  EXPECT_EQ(refusal(*done), std::string(accounts::kLinkWrongCodeText));
}

}  // namespace
}  // namespace qf::test::nick_devices
