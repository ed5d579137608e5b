// The supervisor against the test relay: the status it shows, the log
// lines, the back-off, switching the relay off and on, waiting requests,
// keep-alives, a dead writer and several devices on one relay.
#include <mutex>
#include <vector>

#include "app/relay/queue.h"
#include "relay_fixture.h"
#include "support/command_client.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/test_relay/virtual_device.h"

namespace qf::test {
namespace {

using app::relay::RelayStatus;

// A copy of the live connection's sender, or null.
app::relay::RelaySender sender_of(TestDevice& d) {
  auto tx = app::relay::relay_state(*d.state).relay_tx.lock();
  return tx->value_or(nullptr);
}

TEST_F(RelayClientTest, StatusFollowsTheConnectionAndItsEnd) {
  LogCapture log("relay");
  auto d = device(kIdA);
  supervise(*d);
  const std::string addr = relay->address();
  ASSERT_TRUE(eventually([&] { return status(*d) == RelayStatus{addr, std::nullopt, true, true}; }));
  EXPECT_TRUE(app::relay::relay_connected(*d->state));
  EXPECT_TRUE(app::relay::relay_road(*d->state, d->options.timings).connected()) << "the transport's road sees the connection";
  EXPECT_TRUE(log.contains("info", "relay: connected to " + addr));

  ASSERT_TRUE(relay->close_session(kIdA));
  ASSERT_TRUE(eventually([&] { return status(*d) == RelayStatus{addr, "сервер закрыл соединение", true, false}; }));
  EXPECT_TRUE(log.contains("info", "relay: сервер закрыл соединение"));
  // After the back-off the next connection clears the error.
  ASSERT_TRUE(eventually([&] { return status(*d) == RelayStatus{addr, std::nullopt, true, true}; }));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(secret_of(kIdA)), std::string::npos) << "the secret is never logged: " << line;
  }
  EXPECT_GE(d->shell.count("state-changed"), 3u);
}

TEST_F(RelayClientTest, RelayTextsAreLoggedEscaped) {
  LogCapture log("relay");
  relay->script_logins({LoginAnswer{LoginAnswer::Kind::kAck, false, "no\nway\x1b[31m"}});
  auto d = device(kIdA);
  supervise(*d);
  ASSERT_TRUE(eventually([&] { return log.contains("info", "relay: no\\x0away\\x1b[31m"); }));
  // The end reason is logged first and shown in the status right after.
  EXPECT_TRUE(eventually([&] { return status(*d).error == std::optional<std::string>("no\nway\x1b[31m"); }))
      << "the status keeps the text as it came";
}

// The supervisor's waits, recorded; after `count` of them it stays in its
// wait until woken.
struct RecordedWaits {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::size_t count = 0;
  bool parked = false;  // the supervisor is in the wait after the recorded ones
  std::size_t size() {
    std::lock_guard lock(mu);
    return waits.size();
  }
  bool is_parked() {
    std::lock_guard lock(mu);
    return parked;
  }
};

TEST_F(RelayClientTest, BackOffDoublesToSixtySecondsAndRestartsAfterALongConnection) {
  struct Case {
    std::vector<std::chrono::milliseconds> lasted;  // each failing connection's length, then 0
    std::vector<std::chrono::milliseconds> waits;
    const char* why;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {{}, {2s, 4s, 8s, 16s, 32s, 60s, 60s}, "connections that keep failing at once"},
      {{0s, 0s, 0s, 60s, 60001ms, 0s}, {2s, 4s, 8s, 16s, 2s, 4s},
       "exactly 60 s keeps the back-off, 60.001 s starts it again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto d = device(kIdA);
    auto record = std::make_shared<RecordedWaits>();
    record->count = c.waits.size();
    auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
    auto attempts = std::make_shared<std::atomic<std::size_t>>(0);
    {
      auto seams = app::relay::relay_state(*d->state).seams.lock();
      seams->now = [clock] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->load())); };
      seams->connect = [clock, attempts, lasted = c.lasted](asio::any_io_executor, std::string)
          -> asio::awaitable<Result<asio::ip::tcp::socket, std::string>> {
        const std::size_t n = attempts->fetch_add(1);
        if (n < lasted.size()) clock->fetch_add(lasted[n].count());
        co_return Unexpected{std::string("refused")};
      };
      seams->wait = [record](app::WakeSignal& signal, milliseconds limit) -> asio::awaitable<bool> {
        bool more = false;
        {
          std::lock_guard lock(record->mu);
          more = record->waits.size() < record->count;
          if (more) record->waits.push_back(limit);
          record->parked = !more;
        }
        if (!more) co_return co_await signal.async_wait(std::chrono::hours(1));
        co_return false;
      };
    }
    supervise(*d);
    // The last recorded wait ends at once and one more attempt follows:
    // the status is read once the supervisor waits again after it.
    ASSERT_TRUE(eventually([&] { return record->is_parked(); }));
    EXPECT_EQ(record->waits, c.waits);
    EXPECT_EQ(status(*d).error, "сервер недоступен: refused") << "the reason is shown while waiting";
  }
}

TEST_F(RelayClientTest, ASignalShortensTheBackOffWhichStillDoubles) {
  auto timings = relay_test_timings();
  timings.relay_backoff_first = 300s;  // far beyond the test's own limits
  timings.relay_backoff_max = 3600s;
  auto d = device(kIdA, timings);
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto waits = std::make_shared<RecordedWaits>();
  {
    auto seams = app::relay::relay_state(*d->state).seams.lock();
    seams->connect = [attempts](asio::any_io_executor, std::string)
        -> asio::awaitable<Result<asio::ip::tcp::socket, std::string>> {
      attempts->fetch_add(1);
      co_return Unexpected{std::string("refused")};
    };
    seams->wait = [waits](app::WakeSignal& signal, std::chrono::milliseconds limit) -> asio::awaitable<bool> {
      {
        std::lock_guard lock(waits->mu);
        waits->waits.push_back(limit);
      }
      co_return co_await signal.async_wait(limit);
    };
  }
  supervise(*d);
  ASSERT_TRUE(eventually([&] { return waits->size() == 1; }));
  app::relay::relay_state(*d->state).relay_notify.wake_one();
  ASSERT_TRUE(eventually([&] { return waits->size() == 2; })) << "woken, the next attempt came at once";
  EXPECT_EQ(attempts->load(), 2);
  std::lock_guard lock(waits->mu);
  EXPECT_EQ(waits->waits, (std::vector<std::chrono::milliseconds>{300s, 600s}));
}

TEST_F(RelayClientTest, WaitingRequestsFailTogetherWhenTheConnectionEnds) {
  auto d = device(kIdA);
  supervise(*d);
  ASSERT_TRUE(eventually([&] { return status(*d).connected; }));
  std::vector<app::relay::ReplyReceiver> receivers;
  {
    auto pending = app::relay::relay_state(*d->state).relay_pending.lock();
    for (const char* id : {"r1", "r2", "r3"}) {
      auto slot = app::relay::make_reply_slot(d->app_runtime->executor());
      (*pending)[id] = slot.sender;
      receivers.push_back(slot.receiver);
    }
  }
  ASSERT_TRUE(relay->close_session(kIdA));
  for (auto& receiver : receivers) {
    auto reply = runtime.run(receiver.wait(), 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<std::string>(*reply), "связь с сервером прервалась");
  }
  EXPECT_TRUE(app::relay::relay_state(*d->state).relay_pending.lock()->empty());
}

TEST_F(RelayClientTest, RepliesReachTheirSlots) {
  auto d = device(kIdA);
  supervise(*d);
  ASSERT_TRUE(eventually([&] { return status(*d).connected; }));
  auto slot_for = [&](const std::string& id) {
    auto slot = app::relay::make_reply_slot(d->app_runtime->executor(), std::string(kIdB));
    (*app::relay::relay_state(*d->state).relay_pending.lock())[id] = slot.sender;
    return slot.receiver;
  };
  auto queued = slot_for("q");
  auto refused = slot_for("n");
  auto peer = slot_for("p");
  auto delivered = slot_for("d");
  auto broken = slot_for("b");
  proto::Frame inner{msg::Ack{true, std::nullopt}, {}};
  ASSERT_TRUE(relay->send_to(kIdA, {msg::RelayStatus{"q", true, std::nullopt}, {}}));
  ASSERT_TRUE(relay->send_to(kIdA, {msg::RelayStatus{"n", false, std::nullopt}, {}}));
  ASSERT_TRUE(relay->send_to(kIdA, {msg::RelayPairPeer{"p", std::string(kIdB), std::nullopt}, {}}));
  ASSERT_TRUE(relay->send_to(kIdA, {msg::RelayDeliver{kIdB, "x1", std::string("d")}, *proto::encode_frame(inner)}));
  ASSERT_TRUE(relay->send_to(kIdA, {msg::RelayDeliver{kIdB, "x2", std::string("b")}, crypto::Bytes{1, 2, 3}}));

  EXPECT_TRUE(std::holds_alternative<app::transport::RelayQueued>(*runtime.run(queued.wait())));
  EXPECT_EQ(std::get<std::string>(*runtime.run(refused.wait())), "не доставлено");
  auto peer_frame = std::get<proto::Frame>(*runtime.run(peer.wait()));
  EXPECT_TRUE(std::holds_alternative<msg::RelayPairPeer>(peer_frame.message)) << "the whole frame";
  EXPECT_EQ(std::get<proto::Frame>(*runtime.run(delivered.wait())), inner) << "the decoded inner frame";
  EXPECT_EQ(std::get<std::string>(*runtime.run(broken.wait())),
            proto::decode_frame(crypto::Bytes{1, 2, 3}).error().display());
}

TEST_F(RelayClientTest, AnIdleConnectionSendsKeepAlives) {
  auto timings = relay_test_timings();
  timings.relay_keepalive = 200ms;
  auto d = device(kIdA, timings);
  supervise(*d);
  ASSERT_TRUE(eventually([&] { return status(*d).connected; }));
  auto ack = relay->wait_frame(kIdA, "ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->frame, (proto::Frame{msg::Ack{true, std::nullopt}, {}}));
}

TEST_F(RelayClientTest, AKeepAliveRightAfterLoginLearnsThatTheRelayAnswers) {
  // A relay that answers keep-alives and sends nothing of its own: only the
  // keep-alive written right after the login (the next would be due in ten
  // minutes) can draw the ack that allows the short silence limit, beyond
  // which the session would outlast the step's limit.
  relay->stop();
  auto o = relay_options();
  o.answer_acks = true;
  start_relay(o);
  auto timings = relay_test_timings();
  timings.relay_keepalive = 600s;
  timings.relay_silence_first = 600s;
  timings.relay_silence = 300ms;
  auto d = device(kIdA, timings);
  EXPECT_EQ(session(*d, relay->fingerprint()), "сервер замолчал");
  EXPECT_TRUE(app::relay::relay_state(*d->state).ack_seen.load());
  EXPECT_EQ(relay->count(kIdA, "ack"), 1u);
}

TEST_F(RelayClientTest, ABusyConnectionStillAsksAQuietRelay) {
  // Frames written every few milliseconds do not count: what matters is
  // that nothing is received.
  auto timings = relay_test_timings();
  timings.relay_keepalive = 200ms;
  auto d = device(kIdA, timings);
  supervise(*d);
  ASSERT_TRUE(eventually([&] { return status(*d).connected; }));
  app::relay::RelaySender sender = sender_of(*d);
  ASSERT_TRUE(sender);
  EXPECT_TRUE(eventually([&] {
    sender->try_send(proto::Frame{msg::RelayPairClose{"busy"}, {}});
    return relay->count(kIdA, "ack") >= 3;
  }));
}

TEST_F(RelayClientTest, AQuitEndsTheSessionWithItsOwnReason) {
  LogCapture log("relay");
  auto d = device(kIdA);
  supervise(*d);
  ASSERT_TRUE(eventually([&] { return status(*d).connected; }));
  d->app_runtime->shutdown();
  EXPECT_TRUE(log.contains("info", "relay: quitting")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("info", "relay: сервер замолчал"));
}

TEST_F(RelayClientTest, ADeadWriterEndsTheConnection) {
  auto timings = relay_test_timings();
  timings.relay_write_limit = 300ms;
  LogCapture log("relay");
  auto d = device(kIdA, timings);
  supervise(*d);
  ASSERT_TRUE(eventually([&] { return status(*d).connected; }));
  // The relay reads at most one more frame and then stops: ours, or one the
  // device wrote on its own (a keep-alive, a greeting). Either way the big
  // frame below is never read.
  relay->set_reading(kIdA, false);
  app::relay::RelaySender sender = sender_of(*d);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->try_send(proto::Frame{msg::RelayPairOpen{"last read"}, {}}));
  ASSERT_TRUE(relay->wait_stopped_reading(kIdA));
  // More than the socket buffers take, so the write cannot finish.
  crypto::Bytes big(32u << 20, 7);
  ASSERT_TRUE(sender->try_send(proto::Frame{msg::RelayPairOpen{"room"}, big}));
  ASSERT_TRUE(eventually([&] { return log.contains("info", "relay: сервер замолчал"); }))
      << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(sender->try_send(proto::Frame{msg::RelayPairOpen{"late"}, {}})) << "the closed queue refuses at once";
}

TEST_F(RelayClientTest, TwoDevicesGetOnlyTheirOwnDeliveries) {
  struct Inbox {
    std::mutex mu;
    std::vector<std::string> from;
  };
  auto record_into = [](TestDevice& d, std::shared_ptr<Inbox> inbox) {
    d.host.inbox.add<msg::Ack>(app::transport::Way::kRelay,
                               [inbox](app::transport::Delivery delivery) -> asio::awaitable<app::transport::Answer> {
                                 {
                                   std::lock_guard lock(inbox->mu);
                                   inbox->from.push_back(delivery.origin.sender.value_or("?"));
                                 }
                                 co_return std::nullopt;
                               });
  };
  auto inbox_a = std::make_shared<Inbox>();
  auto inbox_b = std::make_shared<Inbox>();
  auto a = device(kIdA);
  auto b = device(kIdB);
  record_into(*a, inbox_a);
  record_into(*b, inbox_b);
  supervise(*a);
  supervise(*b);
  ASSERT_TRUE(eventually([&] { return status(*a).connected && status(*b).connected; }));

  auto send = [&](TestDevice& from, const char* to, const char* id) {
    app::relay::RelaySender sender = sender_of(from);
    ASSERT_TRUE(sender);
    proto::Frame inner{msg::Ack{true, std::nullopt}, {}};
    ASSERT_TRUE(sender->try_send(proto::Frame{msg::RelaySend{to, id, std::nullopt, false}, *proto::encode_frame(inner)}));
  };
  send(*a, kIdB, "m1");
  send(*b, kIdA, "m2");
  auto got = [](Inbox& inbox) {
    std::lock_guard lock(inbox.mu);
    return inbox.from;
  };
  ASSERT_TRUE(eventually([&] { return got(*inbox_a).size() == 1 && got(*inbox_b).size() == 1; }));
  EXPECT_EQ(got(*inbox_a), std::vector<std::string>{kIdB});
  EXPECT_EQ(got(*inbox_b), std::vector<std::string>{kIdA});

  // A second login with A's id and secret closes A's session; A comes back
  // after its back-off.
  LogCapture log("relay");
  const auto accepted = relay->accepted();
  auto intruder = VirtualDevice::connect_as(*relay, kIdA, secret_of(kIdA));
  ASSERT_TRUE(intruder) << intruder.error().detail();
  ASSERT_TRUE(eventually([&] { return log.contains("info", "relay: сервер закрыл соединение"); }));
  ASSERT_TRUE(relay->wait_accepted(accepted + 2));
  ASSERT_TRUE(eventually([&] { return status(*a).connected; }));
}

// The command through the product's dispatcher, on a device started by setup.
TEST_F(RelayClientTest, SetRelayEnabledSwitchesTheConnectionOffAndOn) {
  LogCapture log("relay");
  LogCapture runtime_log("");
  app::ServiceHooks hooks;
  const std::string addr = relay->address();
  const std::string pin = relay->fingerprint();
  hooks.relay_supervisor = [addr, pin](app::AppHandle app) {
    {
      auto config = app.state.config.lock();
      config->relay_addr = addr;
      config->relay_fingerprint = pin;
    }
    // The idle wait ends only when the supervisor is woken: its own period
    // cannot stand in for the wake-up of the switch.
    app::relay::relay_state(app.state).seams.lock()->wait =
        [](app::WakeSignal& signal, std::chrono::milliseconds) -> asio::awaitable<bool> {
      co_return co_await signal.async_wait(std::chrono::hours(1));
    };
    return app::relay::relay_supervisor(app);
  };
  CommandDevice d(hooks);
  ASSERT_TRUE(d.started());
  const std::string id = d.state().me.id;
  auto shown = [&] { return app::relay::relay_state(d.state()).relay_status.snapshot(); };
  ASSERT_TRUE(eventually([&] { return shown().connected; }));

  const auto off = d.call("set_relay_enabled", R"({"enabled":false})");
  ASSERT_EQ(off, (CommandAnswer{true, "null"})) << off.json;
  EXPECT_FALSE(shown().enabled) << "shown at once";
  EXPECT_FALSE(shown().error);
  ASSERT_TRUE(eventually([&] { return !shown().connected; }));
  EXPECT_TRUE(relay->wait_online(id, false));
  EXPECT_TRUE(log.contains("info", "relay: выключено в настройках"));
  EXPECT_EQ(shown(), (RelayStatus{addr, std::nullopt, false, false})) << "no error while off";
  EXPECT_FALSE(d.state().config.lock()->relay_enabled);
  EXPECT_NE(read_file(d.data() / "config.json").find("\"relay_enabled\": false"), std::string::npos);

  // Woken, the idle supervisor connects at once.
  const auto on = d.call("set_relay_enabled", R"({"enabled":true})");
  ASSERT_EQ(on, (CommandAnswer{true, "null"})) << on.json;
  ASSERT_TRUE(eventually([&] { return shown().connected; }));

  EXPECT_FALSE(d.call("set_relay_enabled", "{}").ok) << "the argument is required";

  // The session of the last connection ends with the shutdown's
  // cancellation, not at the end of the grace period.
  d.app().shutdown();
  EXPECT_FALSE(runtime_log.contains("warning", "work still running after the grace period"));
}

}  // namespace
}  // namespace qf::test
