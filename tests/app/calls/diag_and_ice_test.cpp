// The call diagnostics log (line form, cut, rotation) and the ICE servers
// the page gets from the relay's TURN credentials.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/calls/calls.h"
#include "app/relay/relay.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "support/test_device.h"
#include "support/test_relay/test_relay.h"

namespace qf::test {
namespace {

namespace calls = app::calls;
using namespace std::chrono_literals;

TEST(CallDiagLine, StampIsUtcTimeOfDayWithMilliseconds) {
  struct Case {
    UnixMillis now;
    std::string text;
    std::string line;
    const char* why;
  };
  // The time of day is what remains after whole days: 1,700,000,000 s is 19,675 days and 80,000 s,
  // which is 22:13:20, and the 45 ms are padded to three digits. An empty text still leaves the
  // space after the stamp.
  const Case cases[] = {
      {5, "x", "00:00:00.005Z x\n", "just after midnight"},
      {1'700'000'000'045, "ice connected", "22:13:20.045Z ice connected\n", "a day long after 1970"},
      {86'399'999, "", "23:59:59.999Z \n", "the last millisecond of a day, empty text"},
      {0, "a\nb", "00:00:00.000Z a\nb\n", "a line feed is written as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(calls::call_diag_line(c.now, c.text), c.line);
  }
}

// The device reads the test's wall clock, so a line's stamp is known in advance. Since the
// device's initializer uses the runtime and the clock, both must be declared before it;
// destruction then runs the other way round.
class CallDiagFile : public ::testing::Test {
 protected:
  std::filesystem::path log() { return d.state->data_dir / "call-diag.log"; }
  std::filesystem::path old() { return d.state->data_dir / "call-diag.old.log"; }

  TestRuntime rt;
  TestClock wall;
  TestDevice d{rt, kIdA, "A", short_timings(), wall.clock()};
};

TEST_F(CallDiagFile, CreatesCutsAndRotatesAboveTheLimit) {
  // The clock stands still from here on, so every later line in this test carries the stamp
  // 00:00:00.005Z.
  wall.set(5);
  calls::append_call_diag(*d.state, "first");
  EXPECT_EQ(read_file(log()), "00:00:00.005Z first\n") << "the first line creates the file";

  std::string multibyte;
  // Each of these letters takes two bytes in UTF-8, so the text is 700 characters but 1,400 bytes.
  // That tells a cut by characters, which keeps 1,200 bytes, from a cut at 600 bytes.
  for (int i = 0; i < 700; ++i) multibyte += "ж";
  std::filesystem::remove(log());
  // substr counts bytes, hence the doubling: this is a text of exactly 600 characters, which must
  // come through uncut and equal the cut form of the longer one.
  calls::append_call_diag(*d.state, multibyte.substr(0, 600 * 2));
  calls::append_call_diag(*d.state, multibyte);
  const std::string whole = "00:00:00.005Z " + multibyte.substr(0, 1200) + "\n";
  EXPECT_EQ(read_file(log()), whole + whole) << "600 characters whole, 700 cut to 600";

  struct Case {
    std::size_t size;
    bool rotated;
    const char* why;
  };
  // The size that counts is the one before the append. At 262,144 bytes the 19-byte line still
  // goes into the same file, which ends up at 262,163 bytes; one byte more at the start and the
  // line opens a new file.
  const Case cases[] = {
      {262'144, false, "exactly the limit stays"},
      {262'145, true, "one byte over is rotated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Written anew for each case, so that the old file shows whether it was replaced or left
    // alone.
    write_file(old(), "older rotation");
    const std::string before(c.size, 'x');
    write_file(log(), before);
    calls::append_call_diag(*d.state, "next");
    if (c.rotated) {
      EXPECT_EQ(read_file(old()), before) << "an older rotation is replaced";
      EXPECT_EQ(read_file(log()), "00:00:00.005Z next\n");
    } else {
      EXPECT_EQ(read_file(old()), "older rotation");
      EXPECT_EQ(read_file(log()), before + "00:00:00.005Z next\n");
    }
  }
}

TEST_F(CallDiagFile, ALineThatCannotBeWrittenIsLostQuietly) {
  // A folder where the log should be: nothing can be appended.
  std::filesystem::create_directories(log());
  calls::append_call_diag(*d.state, "lost");
  // The append reports no result, so the test can only see that it returned without throwing and
  // left the folder in place.
  EXPECT_TRUE(std::filesystem::is_directory(log()));
}

TEST(IceServersFromReply, MapsTheRelaysAnswer) {
  using Reply = Result<proto::Frame, std::string>;
  auto creds = [](std::vector<std::string> urls, std::string user, std::string credential,
                  std::optional<std::string> error = std::nullopt) {
    return Reply{proto::Frame{msg::RelayTurnCreds{"id", std::move(urls), std::move(user), std::move(credential),
                                                  std::move(error)},
                              {}}};
  };
  struct Case {
    Reply reply;
    // Empty can stand for failure because a success without urls still gives the text "[]".
    std::string answer;  // empty: failed
    std::string failure;
    const char* why;
  };
  // With user and credential both empty, their keys are left out of the JSON instead of being
  // written as empty strings. An error in the reply decides the outcome even when urls came with
  // it.
  const Case cases[] = {
      {creds({"turn:a:3478", "turns:b:5349"}, "u", "p"),
       R"([{"urls":["turn:a:3478","turns:b:5349"],"username":"u","credential":"p"}])", "", "full credentials"},
      {creds({"turn:a:3478"}, "", ""), R"([{"urls":["turn:a:3478"]}])", "", "urls only"},
      {creds({}, "u", "p"), "[]", "", "no urls: an empty list, no failure"},
      {creds({"turn:a:3478"}, "u", "p", "quota exceeded"), "", "quota exceeded", "an error wins over urls"},
      {Reply{proto::Frame{msg::RelayTurn{"id"}, {}}}, "", "сервер не ответил", "another kind"},
      {Reply{Unexpected{std::string("нет связи с сервером")}}, "", "нет связи с сервером", "the request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = calls::ice_servers_from_reply(c.reply);
    if (c.answer.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.failure);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.answer);
    }
  }
}

// The command's whole road through the product's relay client and the test
// relay, whose TURN answer the test switches.
class IceServersFromTheRelay : public ::testing::Test {
 protected:
  // The setup is here and not in a constructor because the fatal ASSERT macros need a function
  // they can return from.
  void SetUp() override {
    auto started = TestRelay::start({});
    ASSERT_TRUE(started) << started.error().detail();
    relay = std::move(*started);
    d.options.timings.relay_connect_limit = 500ms;
    d.use_relay(relay->address(), relay->fingerprint());
    // The link comes up in the background. A request made before that would get the answer for a
    // missing connection, not the relay's.
    ASSERT_TRUE(eventually([&] { return app::relay::relay_connected(*d.state); }));
  }
  std::string ask() { return rt.run(calls::call_ice_servers(d.handle()), 20s); }
  std::size_t pending() { return app::relay::relay_state(*d.state).relay_pending.lock()->size(); }

  TestRuntime rt;
  TestDevice d{rt, kIdA, "A"};
  std::unique_ptr<TestRelay> relay;
};

TEST_F(IceServersFromTheRelay, AnswersTheCredentialsOrAnEmptyListAndLogsWhy) {
  struct Case {
    TurnAnswer turn;
    std::string answer;
    std::string logged;  // empty: nothing logged
    const char* why;
  };
  // Each variant starts from the default answer and changes only what its case is about, so the
  // refused one still holds the default credential.
  TurnAnswer silent;
  silent.answer = false;
  TurnAnswer refused;
  refused.error = "no TURN here";
  TurnAnswer bare;
  bare.username.clear();
  bare.credential.clear();
  TurnAnswer none;
  none.urls.clear();
  const Case cases[] = {
      {TurnAnswer{},
       R"([{"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"relay-test","credential":"relay-test-credential"}])",
       "", "full credentials"},
      {bare, R"([{"urls":["turn:127.0.0.1:3478?transport=udp"]}])", "", "urls only"},
      {none, "[]", "", "no urls"},
      {refused, "[]", "no TURN credentials: no TURN here", "the relay's error"},
      {silent, "[]", "no TURN credentials: сервер не ответил", "silence past 3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A capture for each case keeps one case's lines out of the next one's count.
    LogCapture log("calls");
    relay->set_turn_answer(c.turn);
    // A failure reaches the caller as an empty list too; only the log tells it from a relay that
    // has no urls.
    EXPECT_EQ(ask(), c.answer);
    if (c.logged.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.count("info " + c.logged), 1u);
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("relay-test-credential"), std::string::npos);
    // This matters most after silence, where no reply arrived to empty the slot and the timeout
    // has to do it.
    EXPECT_EQ(pending(), 0u) << "no reply slot stays behind";
  }
}

TEST_F(IceServersFromTheRelay, ADroppedOrSwitchedOffRelayGivesAnEmptyList) {
  TurnAnswer silent;
  silent.answer = false;
  relay->set_turn_answer(silent);
  {
    LogCapture log("calls");
    // Started without waiting, unlike ask(), because the test must act while the request is still
    // open.
    auto asked = asio::co_spawn(rt.io(), calls::call_ice_servers(d.handle()), asio::use_future);
    // Closing the session before the frame has arrived could hit a request not yet sent, which is
    // a different case.
    ASSERT_TRUE(relay->wait_frame(kIdA, "relay_turn", 10s));
    ASSERT_TRUE(relay->close_session(kIdA));
    ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(asked.get(), "[]");
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(pending(), 0u);
  }
  // The setting changes before the wake-up, so that the woken relay client finds it already off.
  d.state->config.lock()->relay_enabled = false;
  app::relay::relay_state(*d.state).relay_notify.wake_one();
  ASSERT_TRUE(eventually([&] { return !app::relay::relay_connected(*d.state); }));
  // Opened only once the link is down, so it holds the lines of the next request and not those of
  // the disconnect.
  LogCapture log("calls");
  EXPECT_EQ(ask(), "[]");
  EXPECT_EQ(log.count("info no TURN credentials: нет связи с сервером"), 1u);
}

}  // namespace
}  // namespace qf::test
