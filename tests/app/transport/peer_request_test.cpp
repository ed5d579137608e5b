/*
 * Sends requests with peer_request to loopback peers whose behaviour is fixed in advance, then
 * compares the reply or the exact error text. Malformed replies are built byte by byte, since a
 * normal encoder would not produce them. A failed attempt reads as address, colon, cause, and when
 * a whole list fails the last address in it supplies the text. Elapsed time is checked only from
 * below and attempts are counted, so a slow machine does not fail a run.
 */
#include <gtest/gtest.h>

#include "core/async/deadline.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::transport::peer_request;

proto::Frame hello_from(const std::string& id, std::uint16_t port) {
  return proto::Frame{msg::Hello{{id, "Other", "linux", ""}, port}, {}};
}

// A frame head with chosen bytes: magic, version, JSON length, payload length.
std::string head(std::string magic, std::uint8_t version, std::uint32_t json, std::uint64_t payload) {
  std::string h = std::move(magic);
  h.push_back(static_cast<char>(version));
  // The cast keeps the low eight bits of each shift, so both lengths go out most significant byte
  // first: a JSON length of 40 becomes 00 00 00 28. After a four-byte magic the head is 17 bytes
  // long.
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>(json >> (8 * i)));
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(payload >> (8 * i)));
  return h;
}

TEST(PeerRequest, OneAddressOutcomes) {
  TestRuntime rt;
  proto::Frame request{msg::Probe{1234}, {}};
  proto::Frame refusal{msg::Ack{false, "unexpected message"}, {}};

  struct Case {
    const char* why;
    std::optional<RawPeer::Mode> mode;  // none: nothing listens
    std::string answer;
    std::string expected_error;         // after "127.0.0.1:<port>: "; empty: success
  };
  // The two oversized heads come without a body, so the refusal has to rest on the announced
  // length: 1048577 bytes of JSON, or 268435457 of payload. The cut reply announces 40 bytes of
  // JSON and delivers 7.
  const Case cases[] = {
      {"refused connect carries the OS text", std::nullopt, "", "Connection refused (os error 111)"},
      {"accepts and never answers", RawPeer::Mode::kSilent, "", "timeout"},
      {"reads the request and closes", RawPeer::Mode::kReadAndClose, "", "io: early eof"},
      {"bad magic", RawPeer::Mode::kAnswer, head("MRLX", 2, 2, 0) + "{}", "not a Marlicot frame"},
      {"unknown version", RawPeer::Mode::kAnswer, head("MRLC", 3, 2, 0) + "{}", "unsupported protocol version 3"},
      {"oversized JSON announced", RawPeer::Mode::kAnswer, head("MRLC", 2, (1u << 20) + 1, 0), "frame too large"},
      {"oversized payload announced", RawPeer::Mode::kAnswer, head("MRLC", 2, 2, (1ull << 28) + 1),
       "frame too large"},
      {"reply cut inside the JSON", RawPeer::Mode::kAnswer, head("MRLC", 2, 40, 0) + "{\"type\"", "io: early eof"},
      {"an ack refusing is still a reply", RawPeer::Mode::kAnswer, frame_bytes(refusal), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Declared outside the branch so that the peer is still listening while the request below
    // runs.
    std::optional<RawPeer> peer;
    std::uint16_t port = 0;
    if (c.mode) {
      peer.emplace(rt, *c.mode, c.answer);
      port = peer->port();
    } else {
      port = closed_port();
    }
    auto result = rt.run(peer_request({loopback(port)}, request, short_timings()));
    // An Ack with false counts as success here: peer_request reports transport failures, and
    // reading a refusal is left to its caller.
    if (c.expected_error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->message, refusal.message);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "127.0.0.1:" + std::to_string(port) + ": " + c.expected_error);
    }
  }
}

TEST(PeerRequest, EmptyListIsNoAddress) {
  TestRuntime rt;
  auto result = rt.run(peer_request({}, hello_from("x", 1), short_timings()));
  ASSERT_FALSE(result.has_value());
  // With no address to name, the text stands without the usual prefix.
  EXPECT_EQ(result.error(), "нет адреса");
}

TEST(PeerRequest, LaterAddressAnswersAndEarlierErrorsVanish) {
  TestRuntime rt;
  proto::Frame answer = hello_from("b", 7);
  RawPeer good(rt, RawPeer::Mode::kAnswer, frame_bytes(answer));
  RawPeer silent(rt, RawPeer::Mode::kSilent);
  proto::Frame request{msg::Sealed{"g", "a"}, {1, 2, 3, 4}};

  // The order matters: the refused and the silent address must both fail before the last one is
  // reached, and neither failure may show in the result.
  auto result = rt.run(peer_request({loopback(closed_port()), silent.addr(), good.addr()}, request, short_timings()));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->message, answer.message);
  // The request goes out whole, payload included, and only to the address
  // that answered after the silent one timed out.
  ASSERT_EQ(good.requests().size(), 1u);
  EXPECT_EQ(good.requests()[0], request);
  // One accepted connection shows that the silent peer was really tried, and not tried again.
  EXPECT_EQ(silent.accepted(), 1);
}

TEST(PeerRequest, LastAddressErrorWinsOverConnectTimeout) {
  TestRuntime rt;
  Blackhole hole;
  std::uint16_t refused = closed_port();
  auto start = std::chrono::steady_clock::now();
  auto result = rt.run(peer_request({loopback(hole.port()), loopback(refused)}, hello_from("x", 1), short_timings()));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "127.0.0.1:" + std::to_string(refused) + ": Connection refused (os error 111)");
  // The refusal alone would come back quickly; the lower bound shows that the request still waited
  // for the first address to use up its connect time before failing.
  EXPECT_GE(elapsed, short_timings().connect);

  // The same dead address alone yields its own text, so the error above was chosen by position in
  // the list and not for want of another.
  auto alone = rt.run(peer_request({loopback(hole.port())}, hello_from("x", 1), short_timings()));
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error(), "127.0.0.1:" + std::to_string(hole.port()) + ": нет ответа");
}

TEST(PeerRequest, SilentPeerCostsOneExchangeDeadline) {
  TestRuntime rt;
  RawPeer silent(rt, RawPeer::Mode::kSilent);
  auto timings = short_timings();
  // Taken before the request so that only deadlines running out during it are counted. The
  // difference of 1 below also means that the connect deadline did not run out.
  const auto run_out_before = async::deadlines_run_out(rt.io());
  auto start = std::chrono::steady_clock::now();
  auto result = rt.run(peer_request({silent.addr()}, hello_from("x", 1), timings));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "127.0.0.1:" + std::to_string(silent.port()) + ": timeout");
  EXPECT_GE(elapsed, timings.exchange);
  // Counted, not timed: one attempt, and on it one deadline that ran out.
  EXPECT_EQ(silent.accepted(), 1) << "one attempt";
  EXPECT_EQ(async::deadlines_run_out(rt.io()) - run_out_before, 1u) << "deadlines that ran out";
}

TEST(PeerRequest, AddressErrorForms) {
  struct Case {
    app::SocketAddr addr;
    std::string expected;
  };
  // IPv6 addresses get brackets to keep their colons apart from the port. The scope, as in %3, is
  // printed, while the 7 in the third member leaves no trace in the text.
  const Case cases[] = {
      {loopback(47845), "127.0.0.1:47845: нет ответа"},
      {{asio::ip::make_address("::1"), 47845, 0}, "[::1]:47845: нет ответа"},
      {{asio::ip::make_address("fe80::1%3"), 80, 7}, "[fe80::1%3]:80: нет ответа"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(app::transport::address_error(c.addr, "нет ответа"), c.expected);
  }
  // Addresses learned from a connection lose scope and flow information.
  auto plain = app::transport::plain_addr(asio::ip::make_address("fe80::1%3"), 9);
  EXPECT_EQ(app::format_socket_addr(plain), "[fe80::1]:9");
}

}  // namespace
}  // namespace qf::test
