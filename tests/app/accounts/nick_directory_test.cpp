// Nick accounts against the test relay, which checks proofs of work,
// signatures and rising times: creating a nick, looking nicks up through the
// cache, publishing, synchronisation passes and forgetting a nick that
// another device of it took this device off.
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/chat/chat.h"
#include "app/device/device.h"
#include "app/relay/relay.h"
#include "app/storage/config.h"
#include "core/account/account.h"
#include "core/crypto/encoding.h"
#include "support/command_client.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "support/test_device.h"
#include "support/test_relay/test_relay.h"

namespace qf::test {
namespace {

namespace accounts = app::accounts;
using namespace std::chrono_literals;

// The relay's difficulty in SetUp and the device options in device() both take this value, so a
// proof a device solves is one the relay accepts. Six zero bits need about 2^6 = 64 tries on
// average.
constexpr unsigned kTestBits = 6;  // both sides: a few bits, so creation is quick

// These three texts are spelled out here instead of being read from the accounts headers, so a
// changed wording in the product shows up as a failing test.
const std::string kTaken = "Этот ник уже занят — выберите другой.";
const std::string kReserved = "Этот ник зарезервирован — выберите другой.";
const std::string kHasNick = "на этом устройстве уже есть ник";

// Fixture with one relay and a growing set of devices. A test gets devices from device() and then
// either sends them commands through call(), as the user interface would, or runs account
// coroutines on them directly with run_on. State is checked on both ends: the device's config and
// the relay's record or request counts.
class NickDirectory : public ::testing::Test {
 public:
  void SetUp() override {
    TestRelayOptions o;
    o.ack_interval = 0ms;
    // The relay and the devices read the same test clock, so the times the devices sign and the
    // times the relay checks come from one source.
    o.clock = clock.clock();
    o.difficulty = {kTestBits, kTestBits};
    o.reserved_nick = account::is_reserved_nick;
    auto started = TestRelay::start(std::move(o));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a null
    // relay.
    ASSERT_TRUE(started) << started.error().detail();
    relay = std::move(*started);
  }

  // The returned reference stays valid while more devices are added: the vector holds unique_ptrs,
  // so growing it moves the pointers and not the devices. Tests rely on this when they keep
  // references to two devices at once.
  TestDevice& device(const std::string& id, const std::string& name, bool online = true) {
    auto d = std::make_unique<TestDevice>(runtime, id, name, short_timings(), clock.clock());
    d->options.nick_pow_bits_short = kTestBits;
    d->options.nick_pow_bits_long = kTestBits;
    if (online) {
      d->use_relay(relay->address(), relay->fingerprint());
      // Both ends must see the link before a command uses it: first the relay lists the id as
      // online, then the device reports its own side as live. EXPECT is used because ASSERT macros
      // cannot return from a function that has a result.
      EXPECT_TRUE(relay->wait_online(id, true));
      EXPECT_TRUE(d->wait_relay_live());
    }
    // Keyed by the same id that call() looks up through state->me.id. Ids must therefore differ
    // within a test: a second device with the same id would replace the first one's dispatcher.
    dispatchers[id] = product_dispatcher(*d);
    devices.push_back(std::move(d));
    return *devices.back();
  }

  // The device must come from device(), because operator[] would otherwise insert a null
  // dispatcher and the dereference would fail.
  CommandAnswer call(TestDevice& d, const std::string& name, const std::string& args) {
    return call_command(*dispatchers[d.state->me.id], name, args, 30s);
  }

  // Returns a copy taken under the config lock, and the lock ends with the statement. Tests can
  // therefore compare the account before and after an action without holding up the code under
  // test.
  static std::optional<app::storage::Account> account_of(TestDevice& d) { return d.state->config.lock()->account; }

  TestClock clock;
  TestRuntime runtime;
  // Members are destroyed in reverse order, so the devices go first, while the relay, the runtime
  // and the clock they were built on still exist.
  std::unique_ptr<TestRelay> relay;
  std::map<std::string, std::unique_ptr<app::commands::Dispatcher>> dispatchers;
  std::vector<std::unique_ptr<TestDevice>> devices;
};

TEST_F(NickDirectory, CreateThenLookupAndTakenOnAnotherDevice) {
  TestDevice& a = device(kIdA, "A");
  TestDevice& b = device(kIdB, "B");

  // The at-sign and the capital are typed on purpose: the nick is stored and registered as
  // "marta".
  auto created = call(a, "nick_create", R"({"nick":"@Marta"})");
  ASSERT_TRUE(created.ok) << created.json;
  auto account = account_of(a);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->nick, "marta");
  // 32 hex digits hold the 16 bytes of the seed, in lower case only.
  ASSERT_EQ(account->seed.size(), 32u);
  EXPECT_EQ(account->seed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(account->devices, (std::vector<app::storage::DeviceRef>{app::this_device_ref(*a.state)}));
  EXPECT_FALSE(account->show_device);
  EXPECT_TRUE(account->synced);
  account::Seed seed;
  ASSERT_TRUE(crypto::hex_decode_into(account->seed, seed));
  // The answer is the recovery phrase. Rebuilding it from the stored seed proves that the phrase
  // handed to the user and the account on the device belong together.
  EXPECT_EQ(created.json, json_text(account::seed_phrase(seed)));
  EXPECT_EQ(relay->nick("marta")->at, account->at);
  EXPECT_EQ(relay->nick("marta")->devices, (std::vector<std::string>{kIdA}));
  EXPECT_EQ(app::storage::deserialize_config(read_file(a.state->data_dir / "config.json"))->account, account)
      << "stored on disk";
  // The phrase is the one form in which the seed may leave in the answer; the raw hex must not
  // appear beside it.
  EXPECT_EQ(created.json.find(account->seed), std::string::npos);

  EXPECT_EQ(call(b, "nick_lookup", R"({"nick":" Marta"})"),
            (CommandAnswer{true, R"({"nick":"marta","found":true,"inactive":false})"}));
  EXPECT_EQ(call(b, "nick_create", R"({"nick":"marta"})"), (CommandAnswer{false, json_text(kTaken)}));
  EXPECT_FALSE(account_of(b));

  // A device with a nick is refused before its argument is even read.
  const std::uint64_t sets = relay->count(kIdA, "relay_nick_set");
  // The three arguments would each end differently if they were looked at: a usable nick, one that
  // is too short and a reserved one. The same answer for all of them shows that the check for an
  // existing nick comes first.
  for (const char* arg : {"otherone", "x", "admin"}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(call(a, "nick_create", std::string(R"({"nick":")") + arg + "\"}"),
              (CommandAnswer{false, json_text(kHasNick)}));
  }
  EXPECT_EQ(relay->count(kIdA, "relay_nick_set"), sets);
  EXPECT_EQ(account_of(a), account);
}

TEST_F(NickDirectory, CreationRefusalsStoreNothing) {
  TestDevice& b = device(kIdB, "B");
  struct Case {
    const char* nick;
    std::string error;
    const char* why;
  };
  // Reserved names are matched after the at-sign and capitals are removed, and by prefix as well
  // as by whole name. Nicks that break the form rule get the other text.
  const Case cases[] = {
      {"Admin", kReserved, "a row, typed in capitals"},
      {"@admin", kReserved, "a row, with an at-sign"},
      {"administrator2", kReserved, "prefix admin"},
      {"supporters", kReserved, "prefix support"},
      {"quillfern_fan", kReserved, "prefix quillfern"},
      {"ai", std::string(accounts::kBadNickText), "two letters: the nick rule, not the reserved row"},
      {"9lives", std::string(accounts::kBadNickText), "starts with a digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The nick is pasted into the JSON without escaping, so a row must not contain a quote or a
    // backslash.
    EXPECT_EQ(call(b, "nick_create", std::string(R"({"nick":")") + c.nick + "\"}"),
              (CommandAnswer{false, json_text(c.error)}));
  }
  EXPECT_FALSE(account_of(b));
  EXPECT_EQ(relay->count(kIdB, "relay_nick_set"), 0u);
  EXPECT_EQ(relay->count(kIdB, "relay_nick_get"), 0u) << "refused before any relay traffic";

  // A relay that refuses the registration: nothing stored either.
  relay->set_nick_switches(NickSwitches{.forced_error = "bad puzzle"});
  // The nick is a valid one and is created below once the switch is cleared, so this refusal comes
  // from the relay alone. The account may be stored only after the relay has accepted the
  // registration.
  EXPECT_EQ(call(b, "nick_create", R"({"nick":"adm"})"),
            (CommandAnswer{false, json_text("Не удалось зарегистрировать ник — попробуйте ещё раз.")}));
  EXPECT_FALSE(account_of(b));
  relay->set_nick_switches(NickSwitches{});

  auto created = call(b, "nick_create", R"({"nick":"adm"})");
  EXPECT_TRUE(created.ok) << "adm is shorter than the prefix admin: " << created.json;
}

TEST_F(NickDirectory, CreationWithoutRelayFailsAtTheLookup) {
  TestDevice& c = device(kIdC, "C", /*online=*/false);
  // "quiet" passes the local checks, so the missing connection is the only thing left to stop it,
  // and the user gets the no-relay text.
  EXPECT_EQ(call(c, "nick_create", R"({"nick":"quiet"})"),
            (CommandAnswer{false, json_text(accounts::kNoRelayText)}));
  EXPECT_FALSE(account_of(c));
}

// Short nicks need more zero bits than long ones; each side's difficulty
// comes from the device's options.
TEST_F(NickDirectory, ShortNicksNeedTheHigherDifficulty) {
  TestDevice& a = device(kIdA, "A");
  // Set after the device was built, so the solver has to read the options at the time of the call.
  // The two values lie far apart to show which one was used.
  a.options.nick_pow_bits_short = 12;
  a.options.nick_pow_bits_long = 2;
  const std::string pub(64, 'a');
  struct Case {
    const char* nick;
    unsigned bits;
  };
  // The border between short and long lies between four and five letters: "abcd" takes the 12
  // bits, about 4096 tries, and "abcde" the 2 bits, about 4 tries.
  for (const Case& c : {Case{"abcd", 12}, Case{"abcde", 2}}) {
    SCOPED_TRACE(c.nick);
    const auto counter = run_on(a, accounts::solve_nick_pow(a.handle(), c.nick, pub, 7));
    // At least, not exactly: the first counter that reaches the wanted number of zero bits may
    // happen to have more of them.
    EXPECT_GE(account::nick_pow_bits(c.nick, pub, 7, counter), c.bits);
    EXPECT_EQ(counter, account::solve_nick_pow(c.nick, pub, 7, c.bits)) << "the first solving counter";
  }
}

TEST_F(NickDirectory, LookupCacheAgeErrorsAndNotFound) {
  TestDevice& a = device(kIdA, "A");
  TestDevice& b = device(kIdB, "B");
  ASSERT_TRUE(call(a, "nick_create", R"({"nick":"marta"})").ok);

  // The lambda below is stored in the device's cache and may run on a runtime thread, hence the
  // shared ownership and the atomic.
  auto base = std::make_shared<std::atomic<std::int64_t>>(0);
  // The cache measures age with its own replaceable clock, so the test can move the age of entries
  // without touching the clock used for signing.
  accounts::nick_cache(*b.state).lock()->now = [base] {
    return accounts::NickCache::TimePoint(std::chrono::seconds(base->load()));
  };
  // Calls the coroutine directly because the test needs the fresh flag, which skips the cache and
  // asks the relay.
  auto lookup = [&](bool fresh) { return run_on(b, accounts::lookup_nick(b.handle(), "Marta", fresh)); };
  auto gets = [&] { return relay->count(kIdB, "relay_nick_get"); };

  ASSERT_TRUE(lookup(false));
  ASSERT_EQ(gets(), 1u);
  struct Case {
    std::int64_t at_s;
    std::size_t gets_after;
    const char* why;
  };
  // The rows depend on their order. The entry stamped at 0 s is 299 s old in the first row. At 300
  // s it has reached the limit and is fetched and stamped again, so at 599 s its age is 599 - 300
  // = 299 s and no request goes out.
  const Case cases[] = {
      {299, 1, "299 s: from the cache"},
      {300, 2, "300 s: asked again"},
      {300 + 299, 2, "the new answer is cached from then on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    base->store(c.at_s);
    auto info = lookup(false);
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->found);
    EXPECT_EQ(gets(), c.gets_after);
  }

  // A failed lookup leaves the cached answer alone.
  relay->set_nick_switches(NickSwitches{.forced_error = "too many attempts"});
  // Fresh is needed here: the entry is still young enough, so a plain lookup would be answered
  // from the cache and never meet the forced error.
  auto failed = lookup(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Слишком много попыток — подождите несколько минут.");
  auto cached = lookup(false);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->found);
  relay->set_nick_switches(NickSwitches{});

  // "not found", as a field or as an error code, is the not-found answer.
  for (bool as_error : {false, true}) {
    SCOPED_TRACE(as_error ? "error code" : "found false");
    relay->set_nick_switches(NickSwitches{.unknown_get_as_error = as_error});
    // The cache clock stands still from here on, yet each call must show the switch set just
    // before it. A not-found answer therefore must not be reused for the next lookup of the same
    // nick.
    EXPECT_EQ(call(b, "nick_lookup", R"({"nick":"@Nobody"})"),
              (CommandAnswer{true, R"({"nick":"nobody","found":false,"inactive":false})"}));
  }
  // An unknown code is shown as it came. One that reads exactly like the
  // not-found text is still a failure: the answer is decided by its code,
  // never by the text the user reads.
  relay->set_nick_switches(NickSwitches{.forced_error = std::string(accounts::kNotFoundText)});
  EXPECT_EQ(call(b, "nick_lookup", R"({"nick":"@Nobody"})"),
            (CommandAnswer{false, json_text(accounts::kNotFoundText)}));
  relay->set_nick_switches(NickSwitches{});
  EXPECT_EQ(call(b, "nick_lookup", R"({"nick":"no"})"), (CommandAnswer{false, json_text(accounts::kBadNickText)}));
}

// An answer younger than the cache's age limit is given without the relay,
// so also while it is unreachable; an older one needs the relay.
TEST_F(NickDirectory, CachedAnswersServeWhileDisconnected) {
  TestDevice& c = device(kIdC, "C", /*online=*/false);
  auto seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  {
    auto cache = accounts::nick_cache(*c.state).lock();
    cache->now = [seconds] { return accounts::NickCache::TimePoint(std::chrono::seconds(seconds->load())); };
    // The entry is put in by hand, since this device cannot fetch one. Its key is the cleaned-up
    // nick, so the lookup of "@MARTA" finds it only if the typed nick is normalised before the
    // cache is searched. The scope ends the lock before that lookup needs the cache.
    cache->entries["marta"] = {accounts::NickInfo{"marta", "", "", {kIdA}, "", true, false}, cache->now()};
  }
  seconds->store(299);
  auto cached = run_on(c, accounts::lookup_nick(c.handle(), "@MARTA", false));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->devices, (std::vector<std::string>{kIdA}));
  EXPECT_FALSE(run_on(c, accounts::lookup_nick(c.handle(), "marta", true))) << "fresh never reads the cache";
  seconds->store(300);
  auto expired = run_on(c, accounts::lookup_nick(c.handle(), "marta", false));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), accounts::kNoRelayText);
}

// The account could not be written: the error is logged with the path and
// the phrase still comes back, since it is then the only way to the nick.
TEST_F(NickDirectory, UnwritableSettingsStillReturnThePhrase) {
  TestDevice& a = device(kIdA, "A");
  LogCapture log("accounts");
  // A directory under this name cannot be opened as a file, so the save fails whatever rights the
  // test runs with.
  std::filesystem::create_directories(a.state->data_dir / "config.json.tmp");  // the writer's temporary file
  auto created = call(a, "nick_create", R"({"nick":"marta"})");
  ASSERT_TRUE(created.ok) << created.json;
  auto account = account_of(a);
  // The account is still held in memory although it did not reach the disk, which lets the phrase
  // be checked against its seed.
  ASSERT_TRUE(account);
  account::Seed seed;
  ASSERT_TRUE(crypto::hex_decode_into(account->seed, seed));
  EXPECT_EQ(created.json, json_text(account::seed_phrase(seed)));
  EXPECT_TRUE(log.contains("error", (a.state->data_dir / "config.json").string())) << testing::PrintToString(log.lines());
  // The failure must be reported without the secret: no captured line may carry the seed.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(account->seed), std::string::npos) << line;
}

TEST_F(NickDirectory, PublishSignsAfterTheStoredTimeWhenTheClockIsBehind) {
  TestDevice& a = device(kIdA, "A");
  ASSERT_TRUE(call(a, "nick_create", R"({"nick":"marta"})").ok);
  app::storage::Account account = *account_of(a);
  // The relay accepts only rising times. With the stored time 60'000 ahead of the clock, signing
  // with the clock's value would be refused, so the stored time plus one is used instead.
  account.at = clock.now->load() + 60'000;  // another device's clock was ahead
  account.devices.clear();
  auto at = run_on(a, accounts::publish_nick(a.handle(), account, 0, 0));
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(*at, account.at + 1);
  EXPECT_EQ(relay->nick("marta")->at, account.at + 1);
  EXPECT_TRUE(relay->nick("marta")->devices.empty()) << "an empty list is signed as an empty field";

  app::storage::Account broken = account;
  // 31 hex digits cannot be decoded to whole bytes, so no keys can be derived and the call ends
  // with the seed error.
  broken.seed.pop_back();
  auto bad = run_on(a, accounts::publish_nick(a.handle(), broken, 0, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), accounts::kBadSeedText);
}

// Adds device A, online and already owning "marta", so each test starts from a synced account with
// one device in its list.
class NickSync : public NickDirectory {
 public:
  void SetUp() override {
    NickDirectory::SetUp();
    a = &device(kIdA, "A");
    ASSERT_TRUE(call(*a, "nick_create", R"({"nick":"marta"})").ok);
  }

  // Runs one complete synchronisation pass and waits for its outcome, so the checks that follow
  // see its final state.
  Result<void, std::string> pass(TestDevice& d) { return run_on(d, accounts::sync_account(d.handle())); }
  // Changes the config in memory only; nothing is saved or published. The callback runs under the
  // config lock and must not call anything that takes that lock again.
  void edit(const std::function<void(app::storage::Config&)>& change) {
    auto config = a->state->config.lock();
    change(*config);
  }

  TestDevice* a = nullptr;
};

TEST_F(NickSync, PassesPublishOnlyWhatChangedAndAlwaysSaveAndEmit) {
  const auto file = a->state->data_dir / "config.json";
  struct Case {
    std::function<void(NickSync&)> before;
    bool ok;
    bool published;
    bool synced_after;
    const char* why;
  };
  // The rows build on each other and must stay in this order: the second leaves the account
  // unsynced, which is what makes the third publish. In the last row the synced flag is still
  // true, so the publish must come from comparing the device entry with the current name.
  const Case cases[] = {
      {[](NickSync&) {}, true, false, true, "synced and unchanged: nothing to publish"},
      {[](NickSync& t) { t.relay->set_nick_switches(NickSwitches{.forced_error = "too many"}); }, false, false,
       false, "a failed pass marks the account unsynced"},
      {[](NickSync& t) { t.relay->set_nick_switches(NickSwitches{}); }, true, true, true,
       "an unsynced account publishes on the next pass"},
      {[](NickSync& t) { t.edit([](app::storage::Config& c) { c.account->devices[0].name = "Old name"; }); }, true,
       true, true, "this device's changed name is published"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    c.before(*this);
    const auto sets = relay->count(kIdA, "relay_nick_set");
    const auto vaults = relay->count(kIdA, "relay_nick_vault");
    const auto emitted = a->shell.count("state-changed");
    const auto at_before = account_of(*a)->at;
    // Removed before each pass, so finding the file afterwards proves that this pass wrote it,
    // including the pass that failed.
    std::filesystem::remove(file);
    auto outcome = pass(*a);
    EXPECT_EQ(outcome.has_value(), c.ok);
    EXPECT_EQ(relay->count(kIdA, "relay_nick_vault"), vaults + 1) << "every pass asks for the vault";
    EXPECT_EQ(relay->count(kIdA, "relay_nick_set"), sets + (c.published ? 1 : 0));
    EXPECT_EQ(a->shell.count("state-changed"), emitted + 1);
    EXPECT_TRUE(std::filesystem::exists(file));
    auto account = account_of(*a);
    EXPECT_EQ(account->synced, c.synced_after);
    EXPECT_EQ(account->devices, (std::vector<app::storage::DeviceRef>{app::this_device_ref(*a->state)}));
    if (c.published) {
      EXPECT_GT(account->at, at_before);
      EXPECT_EQ(relay->nick("marta")->at, account->at);
    } else {
      // A pass that publishes nothing must leave the time alone, because it has to match the last
      // publication the relay accepted.
      EXPECT_EQ(account->at, at_before);
    }
  }
}

// Another device of the nick (here B, holding the same seed) republishes it
// without A: A's next pass forgets the nick, its contact chats and requests.
TEST_F(NickSync, TakenOffByAnotherDeviceForgetsTheNick) {
  TestDevice& b = device(kIdB, "B");
  app::storage::Account on_b = *account_of(*a);
  // The copy keeps A's seed, so B signs with the same key and the relay accepts the new list. B
  // itself has no account stored; the one to publish is passed in.
  on_b.devices = {app::this_device_ref(*b.state)};
  auto at = run_on(b, accounts::publish_nick(b.handle(), on_b, 0, 0));
  ASSERT_TRUE(at) << at.error();

  app::storage::Group contact_chat = make_shared_group("cg", "@bob", {a});
  // The link names a nick other than "marta", to show that contact chats are dropped whichever
  // nick they were made under.
  contact_chat.contact = app::storage::ContactLink{"someone-else", "bob", "", {}, {}};
  app::storage::Group plain = make_shared_group("plain", "Дача", {a});
  edit([&](app::storage::Config& c) {
    c.groups = {contact_chat, plain};
    c.contact_requests = {app::storage::ContactRequest{"r1", "in", "carl", "", {}, "", 1}};
  });
  const std::filesystem::path chat_dir = app::chat::chat_dir(*a->state);
  std::filesystem::create_directories(chat_dir);
  // A read mark writes each chat's file.
  app::chat::mark_chat_read(a->handle(), "cg");
  app::chat::mark_chat_read(a->handle(), "plain");
  auto chat_files = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(chat_dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  ASSERT_EQ(chat_files(), 2u);

  // Forgetting the nick counts as a successful pass, unlike a pass that finds no account at all.
  ASSERT_TRUE(pass(*a));
  app::storage::Config now = *a->state->config.lock();
  EXPECT_FALSE(now.account);
  ASSERT_EQ(now.groups.size(), 1u);
  EXPECT_EQ(now.groups[0].id, "plain") << "contact chats of any nick go, other groups stay";
  EXPECT_TRUE(now.contact_requests.empty());
  EXPECT_EQ(chat_files(), 1u);
  // Memory and disk must agree, or the forgotten nick would come back at the next start.
  EXPECT_EQ(*app::storage::deserialize_config(read_file(a->state->data_dir / "config.json")), now);
  EXPECT_EQ(relay->nick("marta")->devices, (std::vector<std::string>{kIdB})) << "the relay is not touched";
}

// The relay's list alone does not remove this device: the vault in the same
// answer must confirm it (here the directory holds no vault at all).
TEST_F(NickSync, AListWithoutAConfirmingVaultKeepsTheNick) {
  const account::Seed seed{9, 9, 9};
  ASSERT_TRUE(relay->register_nick("olga", seed, {kIdB}, "", 1));
  // The device believes it is listed and synced at time 1, while the relay's record of the same
  // time names only B and has an empty vault text.
  app::storage::Account olga{"olga", crypto::hex_encode(seed), {app::this_device_ref(*a->state)}, 1, false, true};
  edit([&](app::storage::Config& c) { c.account = olga; });
  // The two sources disagree, so the pass fails and marks the account unsynced. It neither drops
  // the nick nor overwrites the relay's list.
  EXPECT_FALSE(pass(*a));
  auto kept = account_of(*a);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->nick, "olga");
  EXPECT_FALSE(kept->synced);
  EXPECT_EQ(relay->nick("olga")->devices, (std::vector<std::string>{kIdB}));
}

TEST_F(NickSync, RelayTextsInLogLinesAreEscaped) {
  LogCapture log("accounts");
  // Written raw, the line break would split the entry and make its second half look like a log
  // line of its own. The escaped form keeps it as the four characters \x0a on one line.
  relay->set_nick_switches(NickSwitches{.forced_error = "odd\nnick sync: forged"});
  ASSERT_FALSE(pass(*a));
  EXPECT_TRUE(log.contains("info", "nick sync: odd\\x0anick sync: forged")) << testing::PrintToString(log.lines());
}

TEST_F(NickSync, DroppingChecksTheNickUnderTheLock) {
  // The caller names the nick it decided to drop. If another one has taken its place by then,
  // nothing is removed and the answer is false.
  EXPECT_FALSE(accounts::drop_account_locally(*a->state, std::string("someone")));
  EXPECT_TRUE(account_of(*a));
  EXPECT_TRUE(accounts::drop_account_locally(*a->state, std::string("marta")));
  EXPECT_FALSE(account_of(*a));
  // A pass that ends after the nick left this device changes nothing.
  auto outcome = pass(*a);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), accounts::kNoAccountText);
}

TEST(SyncLoop, WhichTicksRunAPass) {
  struct Case {
    std::uint64_t tick;
    bool synced;
    bool due;
  };
  // While synced, the ticks that run are those with remainder 1 when divided by 10: 1, 11 and 21
  // run, 2 and 10 do not. An unsynced account runs on the other ticks too, so a failed pass is
  // retried soon.
  const Case cases[] = {{1, true, true},   {2, true, false},  {10, true, false}, {11, true, true},
                        {21, true, true},  {2, false, true},  {10, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tick " << c.tick << (c.synced ? " synced" : " unsynced"));
    EXPECT_EQ(accounts::sync_pass_due(c.tick, c.synced), c.due);
  }
}

// The loop and the link task run real passes: each asks the relay for the
// vault, and the loop's first pass publishes the change that was waiting.
TEST_F(NickSync, LoopAndLinkTaskRunPasses) {
  // The timings are shortened before the loop is spawned. At 20 ms a tick, tick 11 follows tick 1
  // after about 200 ms.
  a->options.timings.account_sync_period = 20ms;
  a->options.timings.link_sync_first = 10ms;
  a->options.timings.link_sync_second = 10ms;
  edit([](app::storage::Config& c) { c.account->synced = false; });
  // Both counts are taken before the loop starts, since its first pass may run at once.
  const auto vaults = relay->count(kIdA, "relay_nick_vault");
  const auto sets = relay->count(kIdA, "relay_nick_set");
  a->app_runtime->spawn("account-sync", accounts::run_account_sync_loop(a->handle()));
  EXPECT_TRUE(eventually([&] { return relay->count(kIdA, "relay_nick_set") == sets + 1; }, 10s));
  // Waited for separately: the relay counts the request before the device has received the answer
  // and stored the result.
  EXPECT_TRUE(eventually([&] { return account_of(*a)->synced; }, 10s));
  // Synced now: the next pass comes on tick 11, and publishes nothing.
  const auto after_first = relay->count(kIdA, "relay_nick_vault");
  EXPECT_GT(after_first, vaults);
  EXPECT_TRUE(eventually([&] { return relay->count(kIdA, "relay_nick_vault") > after_first; }, 10s));
  EXPECT_EQ(relay->count(kIdA, "relay_nick_set"), sets + 1);

  const auto before_link = relay->count(kIdA, "relay_nick_vault");
  a->app_runtime->spawn("link-sync", accounts::link_sync_task(a->handle()));
  // At least two more, not exactly two, because the loop is still running beside the link task and
  // adds requests of its own.
  EXPECT_TRUE(eventually([&] { return relay->count(kIdA, "relay_nick_vault") >= before_link + 2; }, 10s));
}

TEST_F(NickDirectory, ShowDeviceSwitch) {
  TestDevice& a = device(kIdA, "A", /*online=*/false);
  const auto file = a.state->data_dir / "config.json";
  EXPECT_EQ(call(a, "nick_show_device", R"({"show":false})"), (CommandAnswer{true, "null"}));
  EXPECT_TRUE(std::filesystem::exists(file)) << "saved even without a nick";
  EXPECT_EQ(a.shell.count("state-changed"), 1u);
  {
    // The scope releases the config lock before the command below needs it.
    auto config = a.state->config.lock();
    config->account = app::storage::Account{"marta", std::string(32, '0'), {}, 1, false, true};
  }
  EXPECT_EQ(call(a, "nick_show_device", R"({"show":true})"), (CommandAnswer{true, "null"}));
  EXPECT_TRUE(account_of(a)->show_device);
}

}  // namespace
}  // namespace qf::test
