// One relay connection against the test relay: the pin decides trust, the
// login's answers, the connect and handshake failures, the silence rule,
// a frame that must keep moving.
#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/relay/pinned.h"
#include "relay_fixture.h"
#include "support/eventually.h"

namespace qf::test {
namespace {

using app::relay::kPinMismatch;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string with_colons(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    if (i) out += ':';
    out += s.substr(i, 2);
  }
  return out;
}

// Frames the device sent from `mark` on.
std::size_t frames_since(const TestRelay& relay, const std::string& id, std::uint64_t mark) {
  auto all = relay.frames(id);
  return std::count_if(all.begin(), all.end(), [&](const RecordedFrame& f) { return f.seq >= mark; });
}

TEST_F(RelayClientTest, OnlyThePinnedLeafIsTrusted) {
  auto d = device(kIdA);
  const std::string good = relay->fingerprint();
  struct Case {
    RelayCert served;
    RelayTls tls;
    std::string pin;
    bool accepted;
    const char* why;
  };
  const Case cases[] = {
      {RelayCert::kGood, RelayTls::kBoth, good, true, "the pinned certificate"},
      {RelayCert::kUnrelated, RelayTls::kBoth, good, false, "another key and certificate"},
      {RelayCert::kGood, RelayTls::kBoth, upper(good), false, "a pin in upper case never matches"},
      {RelayCert::kGood, RelayTls::kBoth, with_colons(good), false, "a pin with colons never matches"},
      {RelayCert::kExpired, RelayTls::kBoth, relay->fingerprint(RelayCert::kExpired), true,
       "dates play no part: an expired certificate with the right pin"},
      {RelayCert::kReissued, RelayTls::kBoth, good, false, "the same key in new certificate bytes"},
      {RelayCert::kWithIntermediate, RelayTls::kBoth, good, true, "an extra intermediate changes nothing"},
      {RelayCert::kGood, RelayTls::k12Only, good, true, "a TLS 1.2-only relay"},
      {RelayCert::kGood, RelayTls::k13Only, good, true, "a TLS 1.3-only relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    relay->set_certificate(c.served);
    relay->set_tls(c.tls);
    // An accepted handshake reaches the login; this answer ends it there.
    relay->script_logins({LoginAnswer{LoginAnswer::Kind::kAck, false, "pin accepted"}});
    const auto mark = relay->mark();
    const std::string reason = session(*d, c.pin);
    if (c.accepted) {
      EXPECT_EQ(reason, "pin accepted");
      EXPECT_EQ(frames_since(*relay, kIdA, mark), 1u) << "the login frame";
    } else {
      EXPECT_EQ(reason, "TLS: " + std::string(kPinMismatch));
      EXPECT_EQ(frames_since(*relay, kIdA, mark), 0u) << "no frame is written to a refused relay";
    }
  }
}

TEST(Pinned, DebugFormNamesTheFingerprintAndTheProvider) {
  app::relay::Pinned pinned("ab12");
  const std::string text = app::relay::fmt_pinned(pinned);
  EXPECT_EQ(text.rfind("Pinned { fingerprint: \"ab12\", provider: OpenSSL", 0), 0u) << text;
}

TEST_F(RelayClientTest, LoginAnswersGiveTheirReasons) {
  auto d = device(kIdA);
  using K = LoginAnswer::Kind;
  struct Case {
    LoginAnswer answer;
    std::string reason;
    const char* why;
  };
  const Case cases[] = {
      {{K::kAck, false, std::nullopt}, "вход отклонён", "an ack without a text"},
      {{K::kAck, true, "X"}, "X", "the ack's text, whatever its ok field says"},
      {{K::kAck, false, "bad\nline"}, "bad\nline", "a text with a control character reaches the status unchanged"},
      {{K::kOtherKind, false, std::nullopt}, "unexpected reply", "another kind of frame"},
      {{K::kNoAnswer, false, std::nullopt}, "сервер не ответил на вход", "no answer within the login limit"},
      {{K::kClose, false, std::nullopt}, proto::FrameError::io(proto::IoError::early_eof()).display(), "closed instead of answering"},
      {{K::kCloseAfterWelcome, false, std::nullopt}, "сервер закрыл соединение", "closed right after the welcome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    relay->script_logins({c.answer});
    EXPECT_EQ(session(*d, relay->fingerprint()), c.reason);
  }
  // What the device sent: its id, its secret, version 1.
  auto login = relay->wait_frame(kIdA, "relay_login");
  ASSERT_TRUE(login);
  const auto* m = std::get_if<msg::RelayLogin>(&login->frame.message);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m, (msg::RelayLogin{kIdA, secret_of(kIdA), 1}));
}

TEST_F(RelayClientTest, ConnectAndHandshakeFailuresGiveTheirReasons) {
  auto d = device(kIdA);
  Blackhole blackhole;
  const std::string refused_addr = "127.0.0.1:" + std::to_string(closed_port());
  const std::string refused = session(*d, relay->fingerprint(), refused_addr);
  EXPECT_EQ(refused.rfind("сервер недоступен: ", 0), 0u) << refused;
  EXPECT_GT(refused.size(), std::string("сервер недоступен: ").size()) << "the connection error's text follows";

  EXPECT_EQ(session(*d, relay->fingerprint(), "127.0.0.1:" + std::to_string(blackhole.port())), "сервер не отвечает");

  relay->set_accept_fault(AcceptFault::kNoTls);
  EXPECT_EQ(session(*d, relay->fingerprint()), "TLS: нет ответа");
  relay->set_accept_fault(AcceptFault::kNone);

  // A name that resolves to nothing, through the connector seam (no lookup
  // leaves the machine).
  app::relay::relay_state(*d->state).seams.lock()->connect =
      [](asio::any_io_executor, std::string) -> asio::awaitable<Result<asio::ip::tcp::socket, std::string>> {
    co_return Unexpected{std::string(app::relay::kNoAddress)};
  };
  EXPECT_EQ(session(*d, relay->fingerprint(), "relay.invalid:443"),
            "сервер недоступен: could not resolve to any address");
}

// A session run in the background, for cases that act on it while it runs.
std::future<std::string> start_session(TestRuntime& runtime, TestDevice& d, const TestRelay& relay) {
  return asio::co_spawn(runtime.io(),
                        app::relay::relay_session(d.handle(), relay.address(), relay.fingerprint(),
                                                  secret_of(d.state->me.id)),
                        asio::use_future);
}

TEST_F(RelayClientTest, SilenceLimitIsTheLongOneUntilAnAckWasSeen) {
  // Before any ack: the first limit applies (here the short one).
  {
    auto timings = relay_test_timings();
    timings.relay_silence_first = 300ms;
    timings.relay_silence = 600s;
    auto d = device(kIdA, timings);
    EXPECT_EQ(session(*d, relay->fingerprint()), "сервер замолчал");
  }
  // After an ack: the second limit, for this connection and every later one
  // (here the first limit is far beyond the test's own limit).
  auto timings = relay_test_timings();
  timings.relay_silence_first = 600s;
  timings.relay_silence = 300ms;
  auto d = device(kIdB, timings);
  auto first = start_session(runtime, *d, *relay);
  ASSERT_TRUE(relay->wait_online(kIdB, true));
  ASSERT_TRUE(relay->send_to(kIdB, proto::Frame{msg::Ack{true, std::nullopt}, {}}));
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get(), "сервер замолчал");
  EXPECT_EQ(session(*d, relay->fingerprint()), "сервер замолчал") << "the flag stays set for the next connection";
}

// Once a frame from the relay has begun, its bytes must keep moving: a gap
// longer than the silence the keep-alive rule allows, a rate far below any
// link, or the whole frame past its limit ends the connection as a silent
// relay does, and no frame is handed on. A frame whose bytes keep coming
// arrives whole.
TEST_F(RelayClientTest, AFrameMustKeepMoving) {
  const auto bytes = *proto::encode_frame(proto::Frame{msg::Ack{true, std::nullopt}, {}});
  constexpr std::size_t kAll = ~std::size_t{0};
  struct Case {
    std::chrono::milliseconds silence;
    std::chrono::milliseconds per_mib;
    std::chrono::milliseconds frame_limit;
    std::size_t step;    // bytes per piece
    std::chrono::milliseconds pause;  // between pieces
    std::size_t pieces;  // pieces sent before the relay stops for good
    bool arrives;        // the frame (an ack) reached the device
    const char* why;
  };
  const Case cases[] = {
      {300ms, 600s, 600s, 5, 0ms, 1, false, "bytes that stop mid-frame for longer than the silence"},
      {3s, 1s, 600s, 1, 150ms, kAll, false,
       "a byte every 150 ms, never a gap of the silence, far below the least rate"},
      {600s, 600s, 300ms, 5, 0ms, 1, false, "the whole frame's limit still holds"},
      {1500ms, app::product_timings().relay_frame_per_mib, 600s, 5, 100ms, kAll, true,
       "bytes that keep coming: the frame arrives"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto timings = relay_test_timings();
    timings.relay_silence_first = c.silence;
    timings.relay_silence = c.silence;
    timings.relay_frame_per_mib = c.per_mib;
    timings.relay_frame_limit = c.frame_limit;
    auto d = device(kIdA, timings);
    auto running = start_session(runtime, *d, *relay);
    ASSERT_TRUE(relay->wait_online(kIdA, true));
    // The relay writes the frame piece by piece, until it has written the
    // pieces the row gives or the connection has ended.
    std::size_t sent = 0;
    for (std::size_t piece = 0; piece < c.pieces && sent < bytes.size(); ++piece) {
      if (piece != 0) std::this_thread::sleep_for(c.pause);
      if (running.wait_for(0s) == std::future_status::ready) break;
      const std::size_t n = std::min(c.step, bytes.size() - sent);
      ASSERT_TRUE(relay->send_raw(kIdA, crypto::Bytes(bytes.begin() + sent, bytes.begin() + sent + n)));
      sent += n;
    }
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(running.get(), "сервер замолчал");
    EXPECT_EQ(app::relay::relay_state(*d->state).ack_seen.load(), c.arrives);
    if (!c.arrives) {
      EXPECT_LT(sent, bytes.size()) << "the connection ended before the relay wrote the whole frame";
    }
  }
}

}  // namespace
}  // namespace qf::test
