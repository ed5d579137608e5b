#include <fstream>
#include <functional>
#include <optional>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "core/crypto/sha256.h"
#include "support/eventually.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::transport::Answer;
using app::transport::peer_request;
using app::transport::PeerConnection;
using app::transport::StreamedDelivery;
using app::transport::TransportHost;

msg::DeviceInfo device(const char* id, const char* name) { return {id, name, "linux", std::string(64, 'b')}; }

proto::Frame frame(msg::Message m, crypto::Bytes payload = {}) { return proto::Frame{std::move(m), std::move(payload)}; }

// Braced byte lists cannot appear inside coroutines with g++ 12.
crypto::Bytes one_two() { return {1, 2}; }

msg::Message ack(bool ok, std::optional<std::string> error = std::nullopt) { return msg::Ack{ok, std::move(error)}; }

class Inbound : public ::testing::Test {
 protected:
  Inbound() : a(rt, kIdA, "Alpha"), b(rt, kIdB, "Beta") {
    a.listen();
    b.listen();
  }
  TextResult<proto::Frame> ask(const TestDevice& dev, const proto::Frame& request) {
    return rt.run(peer_request({dev.addr()}, request, short_timings()));
  }
  TextResult<proto::Frame> ask_b(const proto::Frame& request) { return ask(b, request); }
  TestRuntime rt;
  TestDevice a;
  TestDevice b;
};

TEST_F(Inbound, TwoDevicesGreetEachOther) {
  auto peer = rt.run(app::transport::probe_peer_address(*a.state, b.addr(), short_timings()));
  ASSERT_TRUE(peer.has_value()) << peer.error();
  EXPECT_EQ(peer->id, kIdB);
  EXPECT_EQ(peer->name, "Beta");
  EXPECT_EQ(peer->addrs, std::vector<app::SocketAddr>{b.addr()});

  // B learned A from the hello: A's listener port, not the connection's port.
  auto peers = b.state->peers.snapshot();
  ASSERT_EQ(peers.count(kIdA), 1u);
  const app::Peer& learned = peers.at(kIdA);
  EXPECT_EQ(learned.addrs, std::vector<app::SocketAddr>{a.addr()});
  EXPECT_EQ(learned.source, "hello");
  EXPECT_EQ(learned.name, "Alpha");
  EXPECT_FALSE(learned.last_ok.has_value());
  EXPECT_EQ(b.shell.count("state-changed"), 1u);
}

TEST_F(Inbound, HelloOnANewPortGoesFirst) {
  ASSERT_TRUE(ask_b(frame(msg::Hello{device(kIdA, "Alpha"), 1111})).has_value());
  ASSERT_TRUE(ask_b(frame(msg::Hello{device(kIdA, "Alpha2"), 2222})).has_value());
  auto learned = b.state->peers.snapshot().at(kIdA);
  EXPECT_EQ(learned.addrs, (std::vector<app::SocketAddr>{loopback(2222), loopback(1111)}));
  EXPECT_EQ(learned.name, "Alpha2");
}

TEST_F(Inbound, HelloWithOurOwnIdChangesNothing) {
  auto reply = ask_b(frame(msg::Hello{b.state->me, 5}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->message, (msg::Message{msg::Hello{b.state->me, b.port()}}));
  EXPECT_TRUE(b.state->peers.snapshot().empty());
  EXPECT_EQ(b.shell.count("state-changed"), 0u);
}

TEST_F(Inbound, SingleReplyKinds) {
  std::string text = "secret text";
  msg::ClipMeta meta;
  meta.id = "c1";
  meta.sha256 = crypto::sha256_hex(std::string_view(text));
  crypto::Bytes clip_payload(text.begin(), text.end());
  msg::AgentMeta agent_meta;
  agent_meta.sha256 = crypto::sha256_hex(std::string_view(""));

  struct Case {
    const char* why;
    proto::Frame request;
    msg::Message reply;
  };
  const std::string not_shared = "устройства не в общей группе — объедините их в группу по коду";
  const Case cases[] = {
      {"clip in the clear, payload discarded", frame(msg::Clip{device(kIdA, "A"), meta}, clip_payload),
       ack(false, not_shared)},
      {"agent item in the clear", frame(msg::Agent{device(kIdA, "A"), agent_meta}), ack(false, not_shared)},
      {"leave outside an envelope", frame(msg::Leave{kIdA}), ack(false, "unexpected message")},
      {"chat_sync outside an envelope", frame(msg::ChatSync{device(kIdA, "A"), 0, {}}),
       ack(false, "unexpected message")},
      {"relay kind", frame(msg::RelaySend{"x", "1", std::nullopt, false}), ack(false, "unexpected message")},
      {"pair_reply without an exchange", frame(msg::PairReply{device(kIdA, "A"), "00"}),
       ack(false, "unexpected message")},
      {"nearby_code", frame(msg::NearbyCode{"g"}), ack(false, "unexpected message")},
      {"sealed while no group module answers", frame(msg::Sealed{"g1", kIdA}, {9, 9}),
       ack(false, "это устройство не состоит в этой группе")},
      {"pair_start while no invitation module answers", frame(msg::PairStart{device(kIdA, "A"), 1, "00"}),
       ack(false, "на этом устройстве нет открытого приглашения")},
      {"nearby_ask while no nearby module answers", frame(msg::NearbyAsk{device(kIdA, "A"), 1, "00"}),
       ack(false, "unexpected message")},
      {"nearby_answer while no nearby module answers", frame(msg::NearbyAnswer{device(kIdA, "A"), "", false}),
       ack(false, "запроса не было")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto reply = ask_b(c.request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->message, c.reply);
    EXPECT_TRUE(reply->payload.empty());
  }
  EXPECT_TRUE(b.state->peers.snapshot().empty());
}

TEST_F(Inbound, AckIsNeverAnswered) {
  LogCapture log;
  auto reply = ask_b(frame(ack(true)));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "127.0.0.1:" + std::to_string(b.port()) + ": io: early eof");
  EXPECT_FALSE(log.contains("warning", "connection from"));  // success is not logged
}

TEST_F(Inbound, RegisteredHandlersAnswerTheirKinds) {
  using app::transport::Answer;
  using app::transport::Delivery;
  using app::transport::Way;
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
  };
  auto seen = std::make_shared<Seen>();
  TestDevice c(rt, kIdC, "Gamma");
  const std::string name = c.state->me.name;
  const std::string id = c.state->me.id;
  c.host.inbox.add<msg::Sealed>(Way::kDirect, [seen, name, id](Delivery d) -> asio::awaitable<Answer> {
    const auto& s = std::get<msg::Sealed>(d.message);
    {
      std::lock_guard lock(seen->mu);
      seen->calls.push_back("sealed " + s.group + " " + s.from + " " + std::to_string(d.payload.size()) + " " +
                            d.origin.remote->ip.to_string() + " " + name + (d.origin.sender ? " proven" : " unproven"));
    }
    co_return proto::Frame{msg::Sealed{"g1", id}, crypto::Bytes(3, 7)};
  });
  c.host.inbox.add<msg::NearbyAsk>(Way::kDirect, [seen](Delivery d) -> asio::awaitable<Answer> {
    const auto& ask = std::get<msg::NearbyAsk>(d.message);
    {
      std::lock_guard lock(seen->mu);
      seen->calls.push_back("ask " + ask.device.name + " " + std::to_string(ask.port) + " " +
                            d.origin.remote->ip.to_string());
    }
    co_return proto::Frame{msg::Ack{true, std::nullopt}, {}};
  });
  c.host.inbox.add<msg::NearbyAnswer>(Way::kDirect, [](Delivery d) -> asio::awaitable<Answer> {
    co_return proto::Frame{msg::NearbyCode{"Gamma + " + std::get<msg::NearbyAnswer>(d.message).device.name},
                           one_two()};
  });
  // Registered for the relay way only: the listener does not take it.
  c.host.inbox.add<msg::Leave>(Way::kRelay, [](Delivery) -> asio::awaitable<Answer> {
    co_return proto::Frame{msg::Ack{true, std::nullopt}, {}};
  });
  c.listen();

  auto sealed = ask(c, frame(msg::Sealed{"g1", kIdA}, {1, 2, 3}));
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(*sealed, (proto::Frame{msg::Sealed{"g1", kIdC}, {7, 7, 7}}));

  auto asked = ask(c, frame(msg::NearbyAsk{device(kIdA, "Alpha"), 4242, "ab"}));
  ASSERT_TRUE(asked.has_value()) << asked.error();
  EXPECT_EQ(asked->message, ack(true));

  auto code = ask(c, frame(msg::NearbyAnswer{device(kIdA, "Alpha"), "cd", true}));
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, (proto::Frame{msg::NearbyCode{"Gamma + Alpha"}, one_two()}));

  auto leave = ask(c, frame(msg::Leave{kIdA}));
  ASSERT_TRUE(leave.has_value()) << leave.error();
  EXPECT_EQ(leave->message, ack(false, "unexpected message"));

  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"sealed g1 " + std::string(kIdA) + " 3 127.0.0.1 Gamma unproven",
                                                   "ask Alpha 4242 127.0.0.1"}));
}

TEST_F(Inbound, PairingHandlerRunsAnExchangeOnOneConnection) {
  using app::transport::Answer;
  using app::transport::Delivery;
  TestDevice c(rt, kIdC, "Gamma");
  const msg::DeviceInfo me = c.state->me;
  // The exchange fails when the second frame is no pair_done: the
  // connection's error then goes to the listener's log.
  c.host.inbox.add<msg::PairStart>(app::transport::Way::kDirect, [me](Delivery d) -> asio::awaitable<Answer> {
    PeerConnection& conn = *d.origin.connection;
    const auto& start = std::get<msg::PairStart>(d.message);
    // Frames are named before the await: g++ 12 may destroy a temporary
    // in an awaited expression twice.
    proto::Frame pair_reply{msg::PairReply{me, start.spake + "!"}, crypto::Bytes(1, 5)};
    auto w = co_await conn.write(pair_reply, 1s);
    if (!w) co_return Answer(w.error());
    auto done = co_await conn.read(1s);
    if (!done) co_return Answer(done.error());
    const auto* pd = std::get_if<msg::PairDone>(&done->message);
    if (pd == nullptr) co_return Answer(std::string("no pair_done"));
    proto::Frame final_ack{msg::Ack{pd->confirm == "good", std::nullopt}, crypto::Bytes()};
    auto written = co_await conn.write(final_ack, 1s);
    if (!written) co_return Answer(written.error());
    co_return std::nullopt;
  });
  c.listen();

  LoopbackClient client(rt, c.port());
  client.send(frame_bytes(frame(msg::PairStart{device(kIdA, "A"), 1, "abc"})));
  client.send(frame_bytes(frame(msg::PairDone{"good"})));
  std::string answer = client.read_to_end();
  std::string expected = frame_bytes(proto::Frame{msg::PairReply{c.state->me, "abc!"}, {5}}) +
                         frame_bytes(frame(ack(true)));
  EXPECT_EQ(answer, expected);

  LogCapture log;
  LoopbackClient broken(rt, c.port());
  broken.send(frame_bytes(frame(msg::PairStart{device(kIdA, "A"), 1, "abc"})));
  broken.send(frame_bytes(frame(msg::Hello{device(kIdA, "A"), 1})));
  EXPECT_EQ(broken.read_to_end(), frame_bytes(proto::Frame{msg::PairReply{c.state->me, "abc!"}, {5}}))
      << "nothing is written after a failed exchange";
  EXPECT_TRUE(eventually([&] { return log.contains("warning", "no pair_done"); }));
}

TEST_F(Inbound, ProbeConnectsBackToTheAskingIp) {
  // The connect-back reaches whatever listens at the probe's port on the
  // remote IP; any reply at all, even a refusing ack, counts as reachable.
  RawPeer refusing(rt, RawPeer::Mode::kAnswer, frame_bytes(frame(ack(false, "nope"))));
  auto reply = ask_b(frame(msg::Probe{refusing.port()}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->message, ack(true));
  ASSERT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(refusing.requests()[0].message, (msg::Message{msg::Hello{b.state->me, b.port()}}));

  std::uint16_t closed = closed_port();
  auto blocked = ask_b(frame(msg::Probe{closed}));
  ASSERT_TRUE(blocked.has_value()) << blocked.error();
  EXPECT_EQ(blocked->message, ack(false, "cannot connect back: 127.0.0.1:" + std::to_string(closed) +
                                             ": Connection refused (os error 111)"));
}

TEST_F(Inbound, BrokenRequestsCloseWithoutReply) {
  struct Case {
    const char* why;
    std::string bytes;
    std::string logged;
  };
  std::string hello = frame_bytes(frame(msg::Hello{device(kIdA, "A"), 1}));
  std::string hello_with_payload = hello;
  hello_with_payload[16] = 1;  // payload length 1
  hello_with_payload += "x";
  const Case cases[] = {
      {"bad magic", "XXXX" + hello.substr(4), "not a Marlicot frame"},
      {"unknown version", hello.substr(0, 4) + '\x07' + hello.substr(5), "unsupported protocol version 7"},
      {"payload on a payload-free kind", hello_with_payload, "frame too large"},
      {"JSON that is no message", hello.substr(0, 8) + '\x02' + std::string(8, '\0') + "[]", "bad header: "},
      {"request cut short", hello.substr(0, 20), "io: early eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LogCapture log;
    {
      LoopbackClient client(rt, b.port());
      client.send(c.bytes);
      std::error_code ignored;  // the device may have closed already
      client.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      EXPECT_EQ(client.read_to_end(), "");
    }
    EXPECT_TRUE(eventually([&] { return b.listener->active_connections() == 0; }));
    EXPECT_TRUE(log.contains("warning", "connection from 127.0.0.1:")) << c.why;
    EXPECT_TRUE(log.contains("warning", c.logged)) << c.why;
  }
  EXPECT_TRUE(b.state->peers.snapshot().empty());
}

TEST_F(Inbound, SilentClientIsDroppedAfterTheReadDeadline) {
  LogCapture log;
  LoopbackClient client(rt, b.port());
  std::chrono::steady_clock::duration took{};
  EXPECT_EQ(client.read_to_end(&took), "");
  // The read deadline dropped it: not sooner, and far sooner than anything
  // else would have.
  EXPECT_GE(took, short_timings().inbound_read - 50ms);
  EXPECT_LT(took, short_timings().inbound_read + 60s);
  EXPECT_TRUE(eventually([&] { return log.contains("warning", ": timeout"); }));
  // The listener keeps serving.
  EXPECT_TRUE(ask_b(frame(msg::Hello{device(kIdA, "A"), 1})).has_value());
}

TEST(Listener, FallsBackToAnOsPortWhenThePreferredOneIsTaken) {
  TestRuntime rt;
  asio::ip::tcp::acceptor occupant(rt.io(), {kLoopback, 0});
  std::uint16_t taken = occupant.local_endpoint().port();
  TestDevice dev(rt, kIdA, "Alpha");
  LogCapture log;
  dev.listen(taken);
  EXPECT_NE(dev.port(), taken);
  EXPECT_NE(dev.port(), 0);
  EXPECT_EQ(dev.listener->port(), dev.port());
  EXPECT_TRUE(log.contains("warning", "port " + std::to_string(taken) +
                                          " busy (Address already in use (os error 98)), using a random one"));
  EXPECT_TRUE(log.contains("info", "listening on port " + std::to_string(dev.port())));

  // The port is recorded once: a second listener of the same device does not move it.
  std::uint16_t first = dev.port();
  auto second = app::transport::start_peer_listener(rt.io().get_executor(), dev.host, {kLoopback, 0, 4});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->port(), first);
  EXPECT_EQ(dev.state->listen_port.load(), first);
}

TEST(Listener, RefusesConnectionsBeyondTheCap) {
  TestRuntime rt;
  // No deadline frees a place while the third knocks: the silent two hold
  // theirs until they leave.
  auto timings = short_timings();
  timings.inbound_read = 10min;
  TestDevice dev(rt, kIdB, "Beta", timings);
  dev.listen(0, 2);
  LogCapture log;
  auto first = std::make_unique<LoopbackClient>(rt, dev.port());
  auto second = std::make_unique<LoopbackClient>(rt, dev.port());
  ASSERT_TRUE(eventually([&] { return dev.listener->active_connections() >= 2; }));
  ASSERT_EQ(dev.listener->active_connections(), 2u);

  LoopbackClient third(rt, dev.port());
  EXPECT_EQ(third.read_to_end(), "");  // closed at once: no deadline could have ended it
  EXPECT_TRUE(log.contains("warning", "refusing 127.0.0.1:"));

  // Once the silent ones are gone, requests are served again.
  first.reset();
  second.reset();
  ASSERT_TRUE(eventually([&] { return dev.listener->active_connections() == 0; }));
  auto reply = rt.run(peer_request({dev.addr()}, frame(msg::Hello{device(kIdA, "A"), 1}), short_timings()));
  EXPECT_TRUE(reply.has_value());
}

// At the cap, connections that sent nothing from the address holding the
// most give way, newest first, to another address; a request whose peer has
// proved itself is never cut, and the warn record comes once a minute per
// address.
TEST(Listener, OneAddressCannotHoldTheDoor) {
  TestRuntime rt;
  auto timings = short_timings();
  timings.inbound_read = 10min;  // no deadline frees a place meanwhile
  TestDevice dev(rt, kIdB, "Beta", timings);
  // Sealed requests are read by a handler that proves their peer at their
  // head, as the group layer does once an envelope opens, and answers once
  // their payload is in.
  std::atomic<int> started{0};
  dev.host.inbox.add_streamed<msg::Sealed>(0, [&started](StreamedDelivery d) -> asio::awaitable<Answer> {
    if (!d.origin.connection->prove()) co_return Answer(std::string("closed to make room"));
    ++started;
    std::vector<std::uint8_t> payload(d.payload.size());
    auto r = co_await d.payload.read(payload);
    if (!r) co_return Answer(r.error());
    co_return proto::Frame{msg::Ack{true, std::nullopt}, {}};
  });
  dev.listen(0, 2);
  const std::string hello = frame_bytes(frame(msg::Hello{device(kIdA, "A"), 1}));
  const std::string our_hello = frame_bytes(frame(msg::Hello{dev.state->me, dev.port()}));
  auto greet_from = [&](const char* from) {
    LoopbackClient other(rt, dev.port(), from);
    other.send_and_end(hello);
    return other.read_to_end();
  };
  LogCapture log;

  auto first = std::make_unique<LoopbackClient>(rt, dev.port());
  auto second = std::make_unique<LoopbackClient>(rt, dev.port());
  ASSERT_TRUE(eventually([&] { return dev.listener->active_connections() == 2; }));
  ASSERT_EQ(greet_from("127.0.0.2"), our_hello) << "127.0.0.1 held the door";
  EXPECT_EQ(second->read_to_end(), "") << "the newest silent one made room";
  const std::string room_made =
      "warning 127.0.0.1 holds 2 of 2 connections without proof: closing its newest one to let another address in";
  EXPECT_EQ(log.count(room_made), 1u);
  ASSERT_TRUE(eventually([&] { return dev.listener->active_connections() == 1; }));

  // Full again: room is made again, without a second record this minute.
  second = std::make_unique<LoopbackClient>(rt, dev.port());
  ASSERT_TRUE(eventually([&] { return dev.listener->active_connections() == 2; }));
  ASSERT_EQ(greet_from("127.0.0.3"), our_hello);
  EXPECT_EQ(second->read_to_end(), "");
  EXPECT_EQ(log.count(room_made), 1u);
  EXPECT_TRUE(eventually([&] { return dev.listener->active_connections() == 1; })) << "the first keeps its place";
  first.reset();
  second.reset();
  ASSERT_TRUE(eventually([&] { return dev.listener->active_connections() == 0; }));

  // Proved requests hold their places: another address waits its turn.
  const std::string sealed = frame_bytes(frame(msg::Sealed{"g", kIdA}, crypto::Bytes(100, 1)));
  std::vector<std::unique_ptr<LoopbackClient>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<LoopbackClient>(rt, dev.port()));
    busy.back()->send(sealed.substr(0, sealed.size() - 100));
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  EXPECT_EQ(dev.listener->proved_connections(), 2u);
  EXPECT_EQ(greet_from("127.0.0.2"), "");
  EXPECT_TRUE(log.contains("warning", "refusing 127.0.0.2:"));
  for (auto& b : busy) {
    b->send(sealed.substr(sealed.size() - 100));
    EXPECT_EQ(b->read_to_end(), frame_bytes(frame(ack(true))));
  }
}

// Once its head is in, a request that has proved nothing still holds no
// place at the cap, whatever it waits for: a newcomer from another address
// takes it, however long the request's own deadlines are.
TEST(Listener, WaitingRequestsThatProvedNothingGiveWay) {
  TestRuntime rt;
  auto timings = short_timings();
  timings.inbound_read = 10min;  // no deadline frees a place meanwhile
  timings.exchange = 10min;
  timings.probe = 10min;
  RawPeer silent(rt, RawPeer::Mode::kSilent);
  const std::string sealed = frame_bytes(frame(msg::Sealed{"g", kIdA}, crypto::Bytes(1000, 1)));
  struct Case {
    const char* why;
    std::string sent;  // by the one holding the only place, from 127.0.0.1
    std::function<bool()> waiting;  // true once its request waits
  };
  // Sealed requests go to a handler that reads their payload and never
  // proves anything, as with an envelope that does not open.
  std::atomic<int> started{0};
  const int accepted_before = silent.accepted();
  const Case cases[] = {
      {"a probe whose connect-back accepts and never answers", frame_bytes(frame(msg::Probe{silent.port()})),
       [&] { return silent.accepted() == accepted_before + 1; }},
      {"a sealed request whose payload stalls", sealed.substr(0, sealed.size() - 500),
       [&] { return started.load() == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestDevice dev(rt, kIdB, "Beta", timings);
    dev.host.inbox.add_streamed<msg::Sealed>(0, [&started](StreamedDelivery d) -> asio::awaitable<Answer> {
      ++started;
      std::vector<std::uint8_t> payload(d.payload.size());
      auto r = co_await d.payload.read(payload);
      if (!r) co_return Answer(r.error());
      co_return proto::Frame{msg::Ack{true, std::nullopt}, {}};
    });
    dev.listen(0, 1);
    LogCapture log;
    LoopbackClient holder(rt, dev.port());
    holder.send(c.sent);
    ASSERT_TRUE(eventually(c.waiting));

    LoopbackClient other(rt, dev.port(), "127.0.0.2");
    other.send(frame_bytes(frame(msg::Hello{device(kIdA, "A"), 1})));
    const std::string answered = other.read_to_end();
    EXPECT_EQ(answered, frame_bytes(frame(msg::Hello{dev.state->me, dev.port()}))) << "127.0.0.1 held the door";
    if (answered.empty()) continue;  // the holder would wait out its long deadlines
    EXPECT_EQ(holder.read_to_end(), "") << "closed without an answer";
    EXPECT_EQ(log.count("warning 127.0.0.1 holds 1 of 1 connections without proof: closing its newest one to let "
                        "another address in"),
              1u);
    EXPECT_FALSE(log.contains("warning", "connection from 127.0.0.1")) << "a request cut for room is no failure";
  }
}

// An address's proved connections (a member busy with large transfers) do
// not count against it at the cap: its next request still takes the place
// of a stranger's that proved nothing, though the stranger's address holds
// fewer connections in all.
TEST(Listener, ProvedConnectionsDoNotCountAgainstTheirAddress) {
  TestRuntime rt;
  auto timings = short_timings();
  timings.inbound_read = 10min;  // no deadline frees a place meanwhile
  TestDevice dev(rt, kIdB, "Beta", timings);
  // Sealed requests of group "member" are proved at their head, as an
  // envelope that opened; others prove nothing. Each answers once its
  // payload is in.
  dev.host.inbox.add_streamed<msg::Sealed>(0, [](StreamedDelivery d) -> asio::awaitable<Answer> {
    if (std::get<msg::Sealed>(d.message).group == "member" && !d.origin.connection->prove()) {
      co_return Answer(std::string("closed to make room"));
    }
    std::vector<std::uint8_t> payload(d.payload.size());
    auto r = co_await d.payload.read(payload);
    if (!r) co_return Answer(r.error());
    co_return proto::Frame{msg::Ack{true, std::nullopt}, {}};
  });
  dev.listen(0, 3);
  const std::string member = frame_bytes(frame(msg::Sealed{"member", kIdA}, crypto::Bytes(100, 1)));
  const std::string stranger = frame_bytes(frame(msg::Sealed{"g", kIdC}, crypto::Bytes(100, 1)));
  std::vector<std::unique_ptr<LoopbackClient>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<LoopbackClient>(rt, dev.port()));
    busy.back()->send(member.substr(0, member.size() - 10));
  }
  ASSERT_TRUE(eventually([&] { return dev.listener->proved_connections() == 2; }));
  LoopbackClient waiting(rt, dev.port(), "127.0.0.2");
  waiting.send(stranger.substr(0, stranger.size() - 10));
  ASSERT_TRUE(eventually([&] { return unread_bytes_at_port(dev.port()) == std::size_t{0}; }));
  ASSERT_EQ(dev.listener->active_connections(), 3u);

  LoopbackClient next(rt, dev.port());
  next.send(member);
  const std::string answered = next.read_to_end();
  EXPECT_EQ(answered, frame_bytes(frame(ack(true)))) << "the member's address was taken for the one holding most";
  if (answered.empty()) return;  // the stranger's request would wait out its long deadline
  EXPECT_EQ(waiting.read_to_end(), "") << "the stranger's request gave way";
  for (auto& b : busy) {
    b->send(member.substr(member.size() - 10));
    EXPECT_EQ(b->read_to_end(), frame_bytes(frame(ack(true))));
  }
}

// A connection is proved or closed for room, whichever comes first, never
// both: a request the listener has chosen to cut is not taken as proved
// (its handler stops), and a proved one cannot be chosen.
TEST(ConnectionStanding, ProofAndRoomExcludeEachOther) {
  enum Step { kProve, kCloseForRoom };
  struct Case {
    const char* why;
    std::vector<Step> steps;
    std::vector<bool> results;
    bool proved;
    bool closed;
  };
  const Case cases[] = {
      {"proved, then chosen to make room", {kProve, kCloseForRoom}, {true, false}, true, false},
      {"chosen to make room, then its envelope opens", {kCloseForRoom, kProve}, {true, false}, false, true},
      {"proved again: the connection stays proved", {kProve, kProve}, {true, true}, true, false},
      {"chosen twice: its place is given once", {kCloseForRoom, kCloseForRoom}, {true, false}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    app::transport::ConnectionStanding standing;
    EXPECT_TRUE(standing.unproved());
    std::vector<bool> results;
    for (Step step : c.steps) results.push_back(step == kProve ? standing.prove() : standing.close_for_room());
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(standing.proved(), c.proved);
    EXPECT_EQ(standing.closed_for_room(), c.closed);
    EXPECT_FALSE(standing.unproved());
  }
}

// A probe's connect-back ends within Timings::probe, connect and exchange
// together, however long the device's other deadlines are.
TEST(Probe, TheConnectBackEndsWithinItsOwnDeadline) {
  TestRuntime rt;
  auto timings = short_timings();
  timings.connect = 10min;
  timings.exchange = 10min;
  timings.inbound_read = 10min;
  timings.probe = 300ms;
  TestDevice dev(rt, kIdB, "Beta", timings);
  dev.listen();
  RawPeer silent(rt, RawPeer::Mode::kSilent);
  Blackhole hole;
  struct Case {
    const char* why;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"accepted and never answered", silent.port()},
      {"a connect that never completes", hole.port()},
  };
  auto asking = short_timings();
  asking.exchange = 15s;  // bounds a failure only
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto reply = rt.run(peer_request({dev.addr()}, frame(msg::Probe{c.port}), asking));
    EXPECT_TRUE(reply.has_value()) << reply.error();
    if (!reply) continue;
    EXPECT_EQ(reply->message, ack(false, "cannot connect back: 127.0.0.1:" + std::to_string(c.port) + ": timeout"));
  }
}

// What answers a probe's connect-back is a stranger too: an answer without a
// payload is all it reads, and a payload announced there is refused at its
// head. Each announcing answer below announces 256 MiB and sends 1 MiB of
// it before it ends: read on, the connect-back would end in a read error
// instead.
TEST(Probe, TheConnectBackReadsNoPayload) {
  TestRuntime rt;
  TestDevice dev(rt, kIdB, "Beta");
  dev.listen();
  auto announcing = [](msg::Message m) {
    std::string bytes = frame_bytes(frame(std::move(m)));
    for (int i = 9; i < 17; ++i) bytes[i] = 0;
    bytes[13] = 0x10;  // payload length 0x10000000: 256 MiB
    return bytes + std::string(1u << 20, '\0');
  };
  msg::ClipMeta meta;
  meta.id = "c1";
  meta.sha256 = std::string(64, '0');
  struct Case {
    const char* why;
    std::string answer;
    std::string error;  // "" for ack ok
  };
  const Case cases[] = {
      {"a hello", frame_bytes(frame(msg::Hello{device(kIdA, "A"), 1})), ""},
      {"a hello announcing a payload", announcing(msg::Hello{device(kIdA, "A"), 1}), "frame too large"},
      {"a clip announcing a payload", announcing(msg::Clip{device(kIdA, "A"), meta}), "frame too large"},
      {"an envelope announcing a payload", announcing(msg::Sealed{"g", kIdA}), "frame too large"},
      {"another kind without one", frame_bytes(frame(ack(false, "nope"))), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RawPeer back(rt, RawPeer::Mode::kAnswer, c.answer);
    auto reply = rt.run(peer_request({dev.addr()}, frame(msg::Probe{back.port()}), short_timings()));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const msg::Message expected =
        c.error.empty() ? ack(true)
                        : ack(false, "cannot connect back: 127.0.0.1:" + std::to_string(back.port()) + ": " + c.error);
    EXPECT_EQ(reply->message, expected);
  }
}

// One address is served one probe at a time: while its probe waits on the
// connect-back, another from it is refused without dialling anything, a
// probe from another address is served, and once the first has ended the
// address is served again.
TEST(Probe, OneAtATimePerAddress) {
  TestRuntime rt;
  auto timings = short_timings();
  timings.exchange = 10min;
  timings.inbound_read = 10min;
  timings.probe = 10min;  // only the silent peer's end ends the first probe
  TestDevice dev(rt, kIdB, "Beta", timings);
  dev.listen();
  auto silent = std::make_unique<RawPeer>(rt, RawPeer::Mode::kSilent);
  RawPeer answering(rt, RawPeer::Mode::kAnswer, frame_bytes(frame(ack(true))));
  auto probe_from = [&](const char* from, std::uint16_t port) {
    auto client = std::make_unique<LoopbackClient>(rt, dev.port(), from);
    client->send(frame_bytes(frame(msg::Probe{port})));
    return client;
  };

  auto first = probe_from("127.0.0.1", silent->port());
  ASSERT_TRUE(eventually([&] { return silent->accepted() == 1; }));
  EXPECT_EQ(probe_from("127.0.0.1", answering.port())->read_to_end(),
            frame_bytes(frame(ack(false, "a probe from this address is under way"))));
  EXPECT_EQ(answering.accepted(), 0);
  // The connect-back goes to 127.0.0.2, where nothing listens.
  EXPECT_EQ(probe_from("127.0.0.2", answering.port())->read_to_end(),
            frame_bytes(frame(ack(false, "cannot connect back: 127.0.0.2:" + std::to_string(answering.port()) +
                                             ": Connection refused (os error 111)"))));

  silent.reset();  // the connect-back ends
  EXPECT_NE(first->read_to_end().find("cannot connect back: 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(probe_from("127.0.0.1", answering.port())->read_to_end(), frame_bytes(frame(ack(true))));
  EXPECT_EQ(answering.accepted(), 1);
}

TEST(Listener, ServesManyConnectionsAtOnce) {
  TestRuntime rt;
  auto timings = short_timings();
  timings.inbound_read = 10min;
  TestDevice dev(rt, kIdB, "Beta", timings);
  dev.listen();
  // Silent connections hold their tasks open; requests are served beside them.
  std::vector<std::unique_ptr<LoopbackClient>> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(std::make_unique<LoopbackClient>(rt, dev.port()));
  std::vector<std::future<bool>> greetings;
  for (int i = 0; i < 20; ++i) {
    greetings.push_back(std::async(std::launch::async, [&rt, &dev, i] {
      msg::DeviceInfo who{"id-" + std::to_string(i), "Device", "linux", ""};
      return rt.run(peer_request({dev.addr()}, frame(msg::Hello{who, static_cast<std::uint16_t>(1000 + i)}),
                                 short_timings()))
          .has_value();
    }));
  }
  for (auto& g : greetings) EXPECT_TRUE(g.get());
  EXPECT_EQ(dev.state->peers.snapshot().size(), 20u);
  EXPECT_GE(dev.listener->active_connections(), 10u);

  // Stopping cancels the waiting connections instead of waiting out their
  // deadline, which is far beyond this wait.
  EXPECT_TRUE(dev.listener->stop_and_wait(30s));
  EXPECT_EQ(dev.listener->active_connections(), 0u);
  for (auto& c : silent) EXPECT_EQ(c->read_to_end(), "");
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Listener, AnnouncedPayloadsDoNotPinMemory) {
  // 100 connections announce a 256 MiB payload and then send nothing.
  struct Case {
    const char* why;
    msg::Message message;
    std::size_t max_growth;
  };
  const Case cases[] = {
      // Refused at the header: nothing is buffered. One announced payload
      // taken at its word would be 256 MiB; the rest is the connections'
      // own state, which the sanitizers' shadow memory inflates.
      {"payload-free kind", msg::Hello{device(kIdA, "A"), 1}, 64u << 20},
      // Buffered as bytes arrive; at most the cap of connections wait.
      {"sealed envelope", msg::Sealed{"g", kIdA}, (app::transport::kMaxInboundConnections * 2 + 16) << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestRuntime rt;
    auto timings = short_timings();
    timings.inbound_read = 3s;
    TestDevice dev(rt, kIdB, "Beta", timings);
    dev.listen();
    std::string head = frame_bytes(frame(c.message));
    for (int i = 9; i < 17; ++i) head[i] = 0;
    head[13] = 0x10;  // payload length 0x10000000: 256 MiB
    std::size_t before = resident_bytes();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 100; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>(rt, dev.port()));
      clients.back()->send(head);
    }
    // Every header has been taken from the kernel by then: the device
    // either refused the connection or read the header and decided what to
    // keep for the announced payload.
    EXPECT_TRUE(eventually([&] { return unread_bytes_at_port(dev.port()) == std::size_t{0}; }, 30s));
    EXPECT_LE(dev.listener->active_connections(), app::transport::kMaxInboundConnections);
    std::size_t after = resident_bytes();
    EXPECT_LT(after > before ? after - before : 0, c.max_growth);
    clients.clear();
  }
}

}  // namespace
}  // namespace qf::test
