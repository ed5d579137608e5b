// Logins, keep-alives and relayed sends of the test relay, driven by virtual
// devices over TLS.
#include <thread>

#include "fixture.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// Builds one scripted answer. With the defaults an ack is a refusal without a reason; the other
// kinds here are used without setting `ok` or `error`.
LoginAnswer sessions_login_answer(LoginAnswer::Kind kind, bool ok = false, std::optional<std::string> error = std::nullopt) {
  LoginAnswer a;
  a.kind = kind;
  a.ok = ok;
  a.error = std::move(error);
  return a;
}

// Follows one request and its answer across the relay. The sender in `from` comes from the login,
// not from the frame inside, and the answer gets an id of its own while `reply_to` carries the id
// of the request.
TEST_F(RelayTest, DeliveryNamesTheLoggedInSenderAndPassesThePayloadByteForByte) {
  auto a = device("dev-a");
  auto b = device("dev-b");
  ASSERT_TRUE(a && b);
  // The inner frame claims to come from a third device; the relay does not look.
  const proto::Frame inner = inner_sealed("dev-c");
  auto id = a->relay_send("dev-b", inner);
  ASSERT_TRUE(id);

  auto got = b->next("relay_deliver");
  const auto* deliver = as<msg::RelayDeliver>(got);
  ASSERT_NE(deliver, nullptr) << kind_of(got);
  EXPECT_EQ(deliver->from, "dev-a");
  EXPECT_EQ(deliver->id, *id);
  EXPECT_EQ(deliver->reply_to, std::nullopt);
  EXPECT_EQ(got->payload, encoded(inner));

  // The answer travels back with reply_to naming the request.
  auto answer = b->relay_send("dev-a", proto::Frame{msg::Ack{true, std::nullopt}, {}}, false, *id);
  ASSERT_TRUE(answer);
  auto back = a->next("relay_deliver");
  const auto* reply = as<msg::RelayDeliver>(back);
  ASSERT_NE(reply, nullptr) << kind_of(back);
  EXPECT_EQ(reply->from, "dev-b");
  EXPECT_EQ(reply->id, *answer);
  EXPECT_EQ(reply->reply_to, *id);
  // A delivery to an online device sends nothing back to the sender.
  EXPECT_EQ(a->received("relay_status"), 0u);
}

// Three frames for a device that is not connected are held, each confirmed to the sender as
// queued, and handed over at its login. The welcome states the number to follow.
TEST_F(RelayTest, HeldFramesComeAfterTheWelcomeInArrivalOrder) {
  auto a = device("dev-a");
  ASSERT_TRUE(a);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = a->relay_send("dev-b", inner_sealed("dev-a", "item " + std::to_string(i)), true);
    ASSERT_TRUE(id);
    ids.push_back(*id);
    auto status = a->next("relay_status");
    const auto* s = as<msg::RelayStatus>(status);
    ASSERT_NE(s, nullptr) << kind_of(status);
    EXPECT_EQ(s->id, *id);
    EXPECT_TRUE(s->queued);
    EXPECT_EQ(s->error, std::nullopt);
  }
  EXPECT_EQ(relay->queued_for("dev-b"), 3u);

  // A bare connection with the login made by hand, since the test needs to look at the welcome
  // itself.
  auto b = connection();
  ASSERT_TRUE(b);
  auto welcome = b->log_in("dev-b", "secret-b");
  ASSERT_TRUE(welcome);
  const auto* w = as<msg::RelayWelcome>(welcome);
  ASSERT_NE(w, nullptr) << msg::message_tag(welcome->message);
  EXPECT_EQ(w->queued, 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto got = b->next();  // any kind: nothing may come between
    const auto* d = as<msg::RelayDeliver>(got);
    ASSERT_NE(d, nullptr) << kind_of(got);
    EXPECT_EQ(d->id, ids[i]);
    EXPECT_EQ(d->from, "dev-a");
    // The expected frame is built a second time, which works only as long as `inner_sealed` gives
    // the same bytes for the same arguments.
    EXPECT_EQ(got->payload, encoded(inner_sealed("dev-a", "item " + std::to_string(i))));
  }
  EXPECT_EQ(relay->queued_for("dev-b"), 0u);
}

// The status must carry whatever error text is set, including none at all; then `queued` false is
// the only sign that nothing was delivered.
TEST_F(RelayTest, SendToAnOfflineDeviceWithoutQueueIsRefused) {
  struct Case {
    std::optional<std::string> offline_error;
    const char* why;
  };
  const Case cases[] = {
      {"device not connected", "the relay's own text"},
      {std::nullopt, "switched to error null (the client then says it was not delivered)"},
  };
  auto a = device("dev-a");
  ASSERT_TRUE(a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    relay->set_offline_error(c.offline_error);
    auto id = a->relay_send("dev-gone", inner_sealed("dev-a"), false);
    ASSERT_TRUE(id);
    auto status = a->next("relay_status");
    const auto* s = as<msg::RelayStatus>(status);
    ASSERT_NE(s, nullptr) << kind_of(status);
    EXPECT_EQ(s->id, *id);
    EXPECT_FALSE(s->queued);
    EXPECT_EQ(s->error, c.offline_error);
  }
  EXPECT_EQ(relay->queued_for("dev-gone"), 0u);
}

TEST_F(RelayTest, HeldFramesAreBounded) {
  // The limit is given at start, so the running relay is stopped and started again with a limit of
  // two before any device connects.
  relay->stop();
  auto o = options();
  o.queue_frames = 2;
  start(o);
  auto a = device("dev-a");
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->relay_send("dev-b", inner_sealed("dev-a"), true));
  // The statuses come back in the order of the sends: two are held and the third is refused. The
  // count of two afterwards shows that a refused frame pushes none of the held ones out.
  for (bool queued : {true, true, false}) {
    auto status = a->next("relay_status");
    const auto* s = as<msg::RelayStatus>(status);
    ASSERT_NE(s, nullptr) << kind_of(status);
    EXPECT_EQ(s->queued, queued);
    EXPECT_EQ(s->error, queued ? std::nullopt : std::optional<std::string>("queue full"));
  }
  EXPECT_EQ(relay->queued_for("dev-b"), 2u);
}

TEST_F(RelayTest, ANewLoginClosesTheOlderSessionOfTheSameDevice) {
  auto first = device("dev-b");
  auto second = device("dev-b");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->wait_closed());
  EXPECT_EQ(first->end_reason(), "closed");

  auto a = device("dev-a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->relay_send("dev-b", inner_sealed("dev-a")));
  EXPECT_TRUE(second->next("relay_deliver").has_value());
  // The older session's end did not log out the newer one.
  EXPECT_TRUE(relay->online("dev-b"));
}

// The rows build on one another. dev-new is accepted in the third row with its first secret, and
// the fourth uses that same secret with version 2, so the version is the only thing wrong with it.
TEST_F(RelayTest, LoginChecks) {
  // The first login of an id fixes its secret.
  ASSERT_TRUE(device("dev-a"));
  struct Case {
    std::string device;
    std::string secret;
    std::uint32_t version;
    std::optional<std::string> refusal;  // none: welcomed
    const char* why;
  };
  const Case cases[] = {
      {"dev-a", "secret-of-dev-a", 1, std::nullopt, "the trusted secret again"},
      {"dev-a", "another secret", 1, "bad secret", "a secret other than the first one"},
      {"dev-new", "anything", 1, std::nullopt, "a new id trusts its first secret"},
      {"dev-new", "anything", 2, "unsupported relay version", "only protocol version 1"},
      {"", "anything", 1, "bad device id", "no id to route to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto d = connection();
    ASSERT_TRUE(d);
    auto answer = d->log_in(c.device, c.secret, c.version);
    ASSERT_TRUE(answer) << answer.error().detail();
    // A welcomed session ends here as `d` goes out of scope; the checks below are for refusals,
    // which are an ack with ok false followed by the end of the connection.
    if (!c.refusal) {
      EXPECT_NE(as<msg::RelayWelcome>(answer), nullptr) << msg::message_tag(answer->message);
      continue;
    }
    const auto* ack = as<msg::Ack>(answer);
    ASSERT_NE(ack, nullptr) << msg::message_tag(answer->message);
    EXPECT_FALSE(ack->ok);
    EXPECT_EQ(ack->error, c.refusal);
    EXPECT_TRUE(d->wait_closed());
  }
}

TEST_F(RelayTest, FirstFrameMustBeALogin) {
  auto d = connection();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->send(proto::Frame{msg::RelayTurn{"t1"}, {}}));
  auto answer = d->next();
  const auto* ack = as<msg::Ack>(answer);
  ASSERT_NE(ack, nullptr) << kind_of(answer);
  EXPECT_EQ(ack->error, "login required");
  EXPECT_TRUE(d->wait_closed());
}

TEST_F(RelayTest, ScriptedLoginAnswers) {
  using K = LoginAnswer::Kind;
  struct Case {
    LoginAnswer answer;
    std::string first_kind;  // empty: no frame before the end
    bool closes;
    const char* why;
  };
  const Case cases[] = {
      {sessions_login_answer(K::kAck), "ack", true, "refusal without a reason"},
      {sessions_login_answer(K::kAck, true, "X"), "ack", true, "ok true with an error (the client ignores ok)"},
      {sessions_login_answer(K::kOtherKind), "relay_status", true, "another kind"},
      {sessions_login_answer(K::kClose), "", true, "closing instead of answering"},
      {sessions_login_answer(K::kCloseAfterWelcome), "relay_welcome", true, "closing after the welcome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    relay->script_logins({c.answer});
    auto d = connection();
    ASSERT_TRUE(d);
    // Sent as a plain frame rather than through `log_in`, because one row closes without giving an
    // answer to read.
    ASSERT_TRUE(d->send(proto::Frame{msg::RelayLogin{"dev-s", "secret", 1}, {}}));
    // Waiting for the end first is what makes the zero wait below enough: whatever the relay sent
    // has arrived by then and can still be read. An empty kind then means that no frame came
    // before the close.
    EXPECT_TRUE(d->wait_closed());
    auto first = d->next({}, 0ms);
    EXPECT_EQ(first ? std::string(msg::message_tag(first->message)) : std::string(), c.first_kind);
    if (const auto* ack = as<msg::Ack>(first)) {
      EXPECT_EQ(ack->ok, c.answer.ok);
      EXPECT_EQ(ack->error, c.answer.error);
    }
  }

  // No answer: the session stays open and unanswered; the next login is
  // normal again, and the silent one is still waiting.
  relay->script_logins({sessions_login_answer(K::kNoAnswer)});
  auto silent = connection();
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->send(proto::Frame{msg::RelayLogin{"dev-q", "secret", 1}, {}}));
  // The relay must take this login before dev-r connects, or the scripted silence could go to
  // dev-r instead.
  ASSERT_TRUE(relay->wait_frame("dev-q", "relay_login"));
  auto normal = device("dev-r");
  ASSERT_TRUE(normal);
  EXPECT_EQ(silent->next({}, 0ms), std::nullopt);
  EXPECT_FALSE(relay->online("dev-q"));
}

TEST_F(RelayTest, NothingIsSentBeforeTheLogin) {
  relay->set_ack_interval(20ms);
  auto early = connection();
  auto other = device("dev-o");
  ASSERT_TRUE(early && other);
  // Keep-alives are flowing on the logged-in session by now.
  ASSERT_TRUE(other->next("ack"));
  // A second keep-alive on the other session means that a full interval has passed while `early`
  // was connected but not logged in. A keep-alive sent to `early` would be waiting ahead of its
  // welcome.
  ASSERT_TRUE(other->next("ack"));
  auto answer = early->log_in("dev-e", "secret");
  ASSERT_TRUE(answer);
  EXPECT_NE(as<msg::RelayWelcome>(answer), nullptr) << msg::message_tag(answer->message);
}

TEST_F(RelayTest, KeepAlives) {
  auto a = device("dev-a");
  ASSERT_TRUE(a);
  // The client's acks are recorded and answered by nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->send(proto::Frame{msg::Ack{true, std::nullopt}, {}}));
  // The turn request serves as a barrier. Frames of one connection are taken in order, so once it
  // is answered the three acks before it have been recorded and any reply to them would be here.
  ASSERT_TRUE(a->ask(msg::RelayTurn{"t1"}));
  EXPECT_EQ(relay->count("dev-a", "ack"), 3u);
  EXPECT_EQ(a->received("ack"), 0u);

  // The relay's own keep-alive, once switched on.
  relay->set_ack_interval(20ms);
  auto ack = a->next("ack");
  const auto* m = as<msg::Ack>(ack);
  ASSERT_NE(m, nullptr) << kind_of(ack);
  EXPECT_TRUE(m->ok);
  EXPECT_EQ(m->error, std::nullopt);
}

TEST_F(RelayTest, SilentDeviceGetsNoAnswers) {
  auto a = device("dev-a");
  ASSERT_TRUE(a);
  relay->set_silent("dev-a", true);
  ASSERT_TRUE(a->send(proto::Frame{msg::RelayTurn{"t1"}, {}}));
  // The device may be made answerable again only after the relay has taken t1 in silence;
  // otherwise t1 could get an answer too.
  ASSERT_TRUE(relay->wait_frame("dev-a", "relay_turn"));
  relay->set_silent("dev-a", false);
  auto answer = a->ask(msg::RelayTurn{"t2"});
  ASSERT_TRUE(answer);
  // Answers leave in order: had "t1" been answered, it would be here first.
  EXPECT_EQ(a->received("relay_turn_creds"), 1u);
}

// A fault can be narrowed by sender, target and inner kind. The last three rows each set one of
// these to something that does not fit, and the send must then pass untouched.
TEST_F(RelayTest, SendFaults) {
  using K = SendFault::Kind;
  auto a = device("dev-a");
  auto b = device("dev-b");
  ASSERT_TRUE(a && b);

  // Each row: one faulty send, then a clean one. The clean one arriving is
  // the sign that the faulty one would have arrived by now.
  struct Case {
    SendFault fault;
    bool delivered;       // the faulty send reaches dev-b
    bool queued_answer;   // dev-a gets relay_status {queued:true}
    const char* why;
  };
  const Case cases[] = {
      {{.kind = K::kDrop}, false, false, "dropped silently"},
      {{.kind = K::kQueuedAnswer}, false, true, "queued answer to a request that did not ask for queueing"},
      {{.kind = K::kCorrupt}, true, false, "delivered with a broken frame"},
      {{.kind = K::kUnknownReplyTo}, true, false, "delivered as an answer to nothing"},
      {{.kind = K::kDrop, .to = "dev-other"}, true, false, "a fault for another target does not apply"},
      {{.kind = K::kDrop, .inner_kind = "pair_start"}, true, false, "a fault for another inner kind does not apply"},
      {{.kind = K::kDrop, .from = "dev-x"}, true, false, "a fault for another sender does not apply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    relay->clear_send_faults();
    relay->add_send_fault(c.fault);
    const proto::Frame inner = inner_sealed("dev-a");
    // Earlier rows left relay_send frames in the relay's record, so the wait below has to start
    // from here.
    const auto mark = relay->mark();
    auto faulty = a->relay_send("dev-b", inner);
    ASSERT_TRUE(faulty);
    // Taken by the relay, and its fault with it.
    ASSERT_TRUE(relay->wait_frame("dev-a", "relay_send", 10s, mark));
    if (c.queued_answer) {
      auto status = a->next("relay_status");
      const auto* s = as<msg::RelayStatus>(status);
      ASSERT_NE(s, nullptr) << kind_of(status);
      EXPECT_EQ(s->id, *faulty);
      EXPECT_TRUE(s->queued);
    }
    // A fault that did not match is still set at this point. It is removed so that the second send
    // is clean in each row.
    relay->clear_send_faults();
    auto clean = a->relay_send("dev-b", inner);
    ASSERT_TRUE(clean);

    auto got = b->next("relay_deliver");
    const auto* d = as<msg::RelayDeliver>(got);
    ASSERT_NE(d, nullptr) << kind_of(got);
    if (!c.delivered) {
      EXPECT_EQ(d->id, *clean);
      continue;
    }
    ASSERT_EQ(d->id, *faulty);
    // Only the payload is broken: the outer delivery is read normally and still has the right id,
    // while the frame inside fails to decode.
    if (c.fault.kind == K::kCorrupt) {
      auto decoded = proto::decode_frame(got->payload);
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().display(), "not a Marlicot frame");
    } else if (c.fault.kind == K::kUnknownReplyTo) {
      ASSERT_TRUE(d->reply_to.has_value());
      EXPECT_NE(*d->reply_to, *faulty);
      EXPECT_EQ(got->payload, encoded(inner));
    } else {
      EXPECT_EQ(got->payload, encoded(inner));
    }
    // Takes the clean delivery off as well, so the next row starts with nothing left over.
    auto second = b->next("relay_deliver");
    ASSERT_NE(as<msg::RelayDeliver>(second), nullptr) << kind_of(second);
    EXPECT_EQ(as<msg::RelayDeliver>(second)->id, *clean);
  }
}

// The fault is used up by the first send. If it held back both, they would arrive in the order
// sent and the ids below would not be swapped.
TEST_F(RelayTest, DelayedSendArrivesAfterALaterOne) {
  auto a = device("dev-a");
  auto b = device("dev-b");
  ASSERT_TRUE(a && b);
  SendFault delay;
  delay.kind = SendFault::Kind::kDelay;
  delay.delay = 3s;  // far beyond the time the next send takes
  relay->add_send_fault(delay);
  auto late = a->relay_send("dev-b", inner_sealed("dev-a"));
  auto prompt = a->relay_send("dev-b", inner_sealed("dev-a"));
  ASSERT_TRUE(late && prompt);
  auto first = b->next("relay_deliver");
  auto second = b->next("relay_deliver");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(as<msg::RelayDeliver>(first)->id, *prompt);
  EXPECT_EQ(as<msg::RelayDeliver>(second)->id, *late);
}

TEST_F(RelayTest, RelayWritesAnyFrameOrBytesToASession) {
  auto a = device("dev-a");
  ASSERT_TRUE(a);
  // An unknown reply and an unknown status: the relay lets tests send them.
  ASSERT_TRUE(relay->send_to("dev-a", proto::Frame{msg::RelayStatus{"no-such-id", false, "late"}, {}}));
  auto status = a->next("relay_status");
  ASSERT_NE(as<msg::RelayStatus>(status), nullptr);
  EXPECT_EQ(as<msg::RelayStatus>(status)->id, "no-such-id");
  EXPECT_FALSE(relay->send_to("dev-nobody", proto::Frame{msg::Ack{true, std::nullopt}, {}}));

  // Bytes that are no frame end the client's reading with the frame error.
  ASSERT_TRUE(relay->send_raw("dev-a", crypto::Bytes{'X', 'R', 'L', 'C', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Only the first letter of the head differs from a good one; the version is right and both
  // lengths are zero. The client gives up on the head alone and closes.
  EXPECT_TRUE(a->wait_closed());
  EXPECT_EQ(a->end_reason(), "not a Marlicot frame");
}

TEST_F(RelayTest, StopReadingBacksUpTheClientsWrites) {
  auto a = device("dev-a");
  ASSERT_TRUE(a);
  // The relay is already waiting for a frame when this is set, so it takes one more, t0, before it
  // stops. The next frame, t1, is then the first to stay unread.
  relay->set_reading("dev-a", false);
  // A frame the relay takes before it stops: reading stops at a frame boundary.
  ASSERT_TRUE(a->ask(msg::RelayTurn{"t0"}));
  const std::uint64_t from = relay->mark();
  ASSERT_TRUE(a->send(proto::Frame{msg::RelayTurn{"t1"}, {}}));
  // Not read: a later frame from another device is recorded, this one not.
  auto b = device("dev-b");
  ASSERT_TRUE(b);
  // dev-b's login was sent after t1, so waiting for it gives t1 time to show up had it been read.
  // The count of one below is t0.
  ASSERT_TRUE(relay->wait_frame("dev-b", "relay_login", 10s, from));
  EXPECT_EQ(relay->count("dev-a", "relay_turn"), 1u);
  relay->set_reading("dev-a", true);
  // t1 was held back, not lost. The mark lies after t0, so only t1 can satisfy this wait.
  EXPECT_TRUE(relay->wait_frame("dev-a", "relay_turn", 10s, from));
}

TEST_F(RelayTest, TurnCredentials) {
  auto a = device("dev-a");
  ASSERT_TRUE(a);
  struct Case {
    TurnAnswer answer;
    const char* why;
  };
  // Only the error is changed; the default servers and credentials stay, and the answer is
  // expected to carry them together with the error.
  TurnAnswer refusing;
  refusing.error = "no turn today";
  TurnAnswer empty;
  empty.urls.clear();
  const Case cases[] = {{TurnAnswer{}, "the default credentials"},
                        {refusing, "an error text"},
                        {empty, "no servers"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    relay->set_turn_answer(c.answer);
    auto got = a->ask(msg::RelayTurn{crypto::new_uuid_v4()});
    const auto* creds = as<msg::RelayTurnCreds>(got);
    ASSERT_NE(creds, nullptr);
    EXPECT_EQ(creds->urls, c.answer.urls);
    EXPECT_EQ(creds->username, c.answer.username);
    EXPECT_EQ(creds->credential, c.answer.credential);
    EXPECT_EQ(creds->error, c.answer.error);
  }
  TurnAnswer none;
  none.answer = false;
  relay->set_turn_answer(none);
  const std::uint64_t from = relay->mark();
  ASSERT_TRUE(a->send(proto::Frame{msg::RelayTurn{"unanswered"}, {}}));
  // The request has to be taken while answers are off. With three answers from the table and one
  // for answered, the total of four leaves none for unanswered.
  ASSERT_TRUE(relay->wait_frame("dev-a", "relay_turn", 10s, from));
  relay->set_turn_answer(TurnAnswer{});
  ASSERT_TRUE(a->ask(msg::RelayTurn{"answered"}));
  EXPECT_EQ(a->received("relay_turn_creds"), std::size(cases) + 1);
}

}  // namespace
}  // namespace qf::test
