// The update check against the test relay: what fills, empties and keeps the
// pending update, what the page is told, and every failure's text.
#include <functional>

#include "core/crypto/sha256.h"

#include "support/log_capture.h"
#include "updater_fixture.h"

namespace qf::test {
namespace {

namespace updater = app::updater;

// The exact text the page receives for the fixture's 0.15.0 offer: notes come out in key order
// although script_offer writes "ru" first, and size 10 is the byte length of "#!/bin/sh\n". Tests
// compare it whole, so an added, dropped or reordered key fails them.
constexpr const char* kNewView =
    R"({"version":"0.15.0","current":"0.14.3","notes":{"en":"Fixes","ru":"Исправления"},"size":10,)"
    R"("file_name":"setup.sh"})";

// One successful check has three visible results: the returned view, the pending slot, and an
// event for the page. The outcome is nested: the outer level carries an error text, the inner one
// says whether there is a newer offer at all.
TEST_F(UpdaterTest, NewerSignedOfferBecomesPendingAndIsAnnouncedToMainOnly) {
  connect();
  relay->set_update_offer("linux", script_offer("0.15.0", "#!/bin/sh\n"));
  auto first = check();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(updater::serialize_update_info_view(**first), kNewView);
  const auto pending = updater::pending_update(*device->state);
  ASSERT_TRUE(pending);
  // The pending entry keeps the digest of the offered bytes, which the page's view leaves out.
  // Comparing with a hash computed here ties the entry to the file itself.
  EXPECT_EQ(pending->sha256, crypto::sha256_hex(std::string_view("#!/bin/sh\n")));
  EXPECT_EQ(pending->size, 10u);

  auto events = device->shell.events_named("update-available");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (RecordedEvent{"main", "update-available", kNewView})) << "to the window main only";
  EXPECT_EQ(events[0].payload.find("sha256"), std::string::npos);
  EXPECT_EQ(events[0].payload.find("signature"), std::string::npos);
  // The question named this build's platform.
  auto asked = relay->wait_frame(kIdA, "relay_update_check");
  ASSERT_TRUE(asked);
  EXPECT_EQ(std::get<msg::RelayUpdateCheck>(asked->frame.message).platform, "linux");

  // The command asks again: the same offer is announced again.
  EXPECT_EQ(call("check_update"), (CommandAnswer{true, kNewView}));
  EXPECT_EQ(device->shell.count("update-available"), 2u);
  EXPECT_EQ(call("get_update"), (CommandAnswer{true, kNewView}));
}

// Each case first fills the slot with 0.15.0 and then checks against an offer that is not newer.
// The check still succeeds, with null as its answer, and the earlier pending update must be gone.
TEST_F(UpdaterTest, EmptyOrNotNewerVersionEmptiesTheSlot) {
  connect();
  struct Case {
    // The offer is a deferred call because it has to run after the loop has made 0.15.0 pending;
    // setting it while the table is built would be undone by that refill.
    std::function<void()> offer;
    const char* why;
  };
  const Case cases[] = {
      {[&] { relay->clear_update_offer("linux"); }, "no offer: an empty version"},
      {[&] { relay->set_update_offer("linux", script_offer("0.14.3", "x")); }, "this build's version"},
      {[&] { relay->set_update_offer("linux", script_offer("v0.14.3", "x")); }, "the same with a leading v"},
      {[&] { relay->set_update_offer("linux", script_offer("0.15-beta", "x")); }, "parses as [0, 0]"},
      {[&] {
         relay->clear_update_offer("linux");
         relay->set_update_offer("windows", script_offer("9.0", "x"));
       },
       "an offer for another platform only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The last case leaves an offer for windows on the relay. Clearing it first lets cases be
    // added or reordered without one leaking into the next.
    relay->clear_update_offer("windows");
    relay->set_update_offer("linux", script_offer("0.15.0", "x"));
    ASSERT_TRUE(check());
    ASSERT_TRUE(updater::pending_update(*device->state));
    // Counted after the refill, which announces 0.15.0 itself, so the comparison below sees just
    // what the emptying check adds: nothing.
    const auto announced = device->shell.count("update-available");
    c.offer();
    EXPECT_EQ(call("check_update"), (CommandAnswer{true, "null"}));
    EXPECT_FALSE(updater::pending_update(*device->state));
    EXPECT_EQ(call("get_update"), (CommandAnswer{true, "null"}));
    EXPECT_EQ(device->shell.count("update-available"), announced);
  }
}

// A failed check differs from one that finds no newer version: it returns an error and leaves the
// slot alone. Every fault here is met with 0.15.0 already pending.
TEST_F(UpdaterTest, FailedChecksLeaveAnEarlierOfferPending) {
  connect();
  relay->set_update_offer("linux", script_offer("0.15.0", "x"));
  ASSERT_TRUE(check());
  // The relay now offers a different, newer version, so a faulty answer that got through would
  // show up as 0.16.0 in the slot instead of going unnoticed.
  relay->set_update_offer("linux", script_offer("0.16.0", "y"));
  // Each case checks twice, once directly and once by command, so the silent case waits out this
  // limit two times. The fixture's 10 seconds would make that case take about 20.
  device->options.timings.update_check_limit = 500ms;  // the relay stays silent in one case

  struct Case {
    UpdateFault fault;
    std::string error;
    bool warning;
    const char* why;
  };
  const Case cases[] = {
      {UpdateFault::kVersionChanged, std::string(updater::kBadSignature), true, "version changed after signing"},
      {UpdateFault::kSha256Changed, std::string(updater::kBadSignature), true, "digest changed after signing"},
      {UpdateFault::kSha256CaseChanged, std::string(updater::kBadSignature), true, "digest differs only in case"},
      {UpdateFault::kOddSignature, std::string(updater::kBadSignature), true, "odd-length signature"},
      {UpdateFault::kCrossedKind, std::string(updater::kUnexpectedAnswer), false, "another kind of answer"},
      {UpdateFault::kOtherKind, "unexpected", false, "the relay's error text passes through"},
      {UpdateFault::kNoAnswer, "сервер не ответил", false, "no answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new capture for each case keeps a warning logged by an earlier fault from satisfying a
    // later one.
    LogCapture log("updater");
    relay->set_update_fault(c.fault);
    const auto announced = device->shell.count("update-available");
    auto outcome = check();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(call("check_update"), (CommandAnswer{false, json_text(c.error)}));
    // Compared with the flag rather than just expected, so the test also fails if an unexpected
    // answer, a relay error or a timeout is logged as a bad signature.
    EXPECT_EQ(log.contains("warning", ": bad signature — ignored"), c.warning);
    auto pending = updater::pending_update(*device->state);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->version, "0.15.0") << "the earlier offer stays";
    EXPECT_EQ(device->shell.count("update-available"), announced);
  }

  // A key that is not the publisher's verifies nothing.
  relay->set_update_fault(UpdateFault::kNone);
  // With the fault removed the relay's 0.16.0 offer is properly signed, so the key is the one
  // thing that can fail it. This replaces the device's trusted key for the rest of the test and
  // therefore comes last.
  updater::set_trusted_key(*device->state, *crypto::hex_decode_key(updater::kProductUpdateKeyHex));
  auto outcome = check();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), updater::kBadSignature);
}

// Unreadable notes do not cost the user the update: the check still succeeds and the view shows
// null in their place.
TEST_F(UpdaterTest, NotesTheCodecRefusesAreNull) {
  connect();
  struct Case {
    std::string notes;
    const char* shown;
    const char* why;
  };
  const Case cases[] = {
      {"just words", "null", "not JSON"},
      {std::string(5000, '[') + std::string(5000, ']'), "null", "a nesting bomb"},
      {R"({"en":"<img src=x onerror=alert(1)>"})", R"({"en":"<img src=x onerror=alert(1)>"})", "markup stays a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UpdateOffer offer = script_offer("0.15.0", "x");
    offer.notes = c.notes;
    relay->set_update_offer("linux", offer);
    auto outcome = check();
    ASSERT_TRUE(outcome && outcome->has_value());
    const std::string view = updater::serialize_update_info_view(**outcome);
    // The match runs from the "notes" key to the following "size" key, so the whole value has to
    // equal the expected text and not merely begin with it.
    EXPECT_NE(view.find(std::string(R"("notes":)") + c.shown + R"(,"size")"), std::string::npos) << view;
  }
}

// SetUp starts the relay but does not link the device to it, so leaving out connect() is enough to
// reach this error.
TEST_F(UpdaterTest, WithoutRelayConnection) {
  auto outcome = check();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "нет связи с сервером");
  EXPECT_EQ(call("check_update"), (CommandAnswer{false, json_text("нет связи с сервером")}));
}

TEST_F(UpdaterTest, LoopChecksAfterTheFirstDelayAndLogsFailures) {
  LogCapture log("updater");
  // Both timings are shortened before the loop is spawned, so the fixture's defaults for them
  // never apply to it.
  device->options.timings.update_first_delay = 10ms;
  device->options.timings.update_period = 50ms;
  device->app_runtime->spawn("update-check", updater::update_check_loop(device->handle()));
  // Not connected yet: each failed check is logged.
  ASSERT_TRUE(eventually([&] { return log.contains("info", "update check: нет связи с сервером"); }));
  relay->set_update_offer("linux", script_offer("0.15.0", "x"));
  connect();
  // Waiting for two events proves that the loop goes on after a success and announces an offer
  // that is already pending once more.
  ASSERT_TRUE(device->shell.wait_for_count("update-available", 2, 10s)) << "announced at every check";
  std::string view = kNewView;
  // This offer's script is the single byte "x", so the size in the expected text changes from 10
  // to 1; the rest of the view is the same.
  view.replace(view.find(":10,"), 4, ":1,");
  EXPECT_EQ(device->shell.events_named("update-available")[0], (RecordedEvent{"main", "update-available", view}));
}

}  // namespace
}  // namespace qf::test
