// The table of inbound kinds on its own: what each way answers a kind nobody
// took, that a handler serves only the way it was registered for, the relay
// way's check of the sender a message names, and what a handler's answer
// becomes.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/transport/inbox.h"
#include "support/run_coroutine.h"

namespace qf::test {
namespace {

using app::transport::Answer;
using app::transport::Delivery;
using app::transport::Inbox;
using app::transport::Way;

// The switch has no default, so a compiler with switch warnings on can point here when a way is
// added. The "?" is reached only by a value outside the listed ways and keeps the function from
// running off its end.
const char* way_name(Way way) {
  switch (way) {
    case Way::kDirect:
      return "direct";
    case Way::kRelay:
      return "relay";
    case Way::kEnvelope:
      return "envelope";
  }
  return "?";
}

msg::DeviceInfo device_named(const char* id) { return msg::DeviceInfo{id, "Device", "linux", ""}; }

// Runs one delivery through the inbox to its end and hands back what it answered. Only the way and
// the sender of the origin are filled in, so a handler registered in these tests must not reach
// for the connection or the remote address. Leaving out the sender means that nothing is proven
// about it.
Answer deliver(const Inbox& inbox, Way way, msg::Message message, std::optional<std::string> sender = std::nullopt) {
  // Optional because the answer is assigned inside the coroutine; it is dereferenced without a
  // check below.
  std::optional<Answer> answer;
  app::transport::Origin origin;
  origin.way = way;
  origin.sender = std::move(sender);
  proto::Frame frame{std::move(message), {}};
  // The lambda holds these locals by reference and moves from them, so this relies on
  // run_coroutine returning only after the coroutine has finished.
  run_coroutine(
      [&]() -> asio::awaitable<void> { answer = co_await inbox.receive(std::move(frame), std::move(origin)); });
  return std::move(*answer);
}

// The answer as one text: "ok", the refusal's text, the kind of any other
// frame, "nothing", or "failed: <error>".
std::string answer_text(const Answer& answer) {
  // An answer has two layers, an error or an optional frame. The outer one must be tested first,
  // since looking for the frame inside a failed answer would read a value that is not there.
  if (!answer) return "failed: " + answer.error();
  if (!*answer) return "nothing";
  // A refusal without a text gives an empty string, which still differs from "ok".
  if (const auto* ack = std::get_if<msg::Ack>(&(*answer)->message)) {
    return ack->ok ? "ok" : ack->error.value_or("");
  }
  return std::string(msg::message_tag((*answer)->message));
}

// Records which handler ran for which way and sender.
struct Calls {
  // Guards the list below, which handlers append to and the test empties.
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string text) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(text));
  }
  // Empties the list as it returns it, so each table row is compared with the handlers of its own
  // delivery and not with those of earlier rows.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

// The handler shares ownership of the record with the test. Its coroutine reads both captures
// through the closure, so the stored handler has to outlive a run in progress. With the name
// "leave inside" and the sender "b" it records "leave inside from b".
app::transport::InboundHandler recording(std::shared_ptr<Calls> calls, std::string name) {
  return [calls, name](Delivery d) -> asio::awaitable<Answer> {
    calls->add(name + " from " + d.origin.sender.value_or("nobody"));
    co_return app::transport::ack_accepted();
  };
}

TEST(Inbox, AKindNobodyTookIsAnsweredAsTheWayAnswersIt) {
  const std::string not_shared = "устройства не в общей группе — объедините их в группу по коду";
  const std::string relay_only = "only encrypted group messages via relay";
  struct Case {
    Way way;
    msg::Message message;
    std::string answer;
    const char* why;
  };
  const Case cases[] = {
      {Way::kDirect, msg::Clip{device_named("a"), {}}, not_shared, "a clip in the clear is never taken"},
      {Way::kDirect, msg::Agent{device_named("a"), {}}, not_shared, "an agent message in the clear neither"},
      {Way::kDirect, msg::Sealed{"g", "a"}, "это устройство не состоит в этой группе",
       "a device without groups is in no group"},
      {Way::kDirect, msg::PairStart{device_named("a"), 1, "00"}, "на этом устройстве нет открытого приглашения",
       "nor has it an open invitation"},
      {Way::kDirect, msg::NearbyAnswer{device_named("a"), "", true}, "запроса не было",
       "nor did it ask anyone nearby"},
      {Way::kDirect, msg::NearbyAsk{device_named("a"), 1, ""}, "unexpected message",
       "a nearby request, as from a device without nearby pairing"},
      {Way::kDirect, msg::Hello{device_named("a"), 1}, "unexpected message", "an empty table takes not even hello"},
      {Way::kDirect, msg::RelayTurn{"1"}, "unexpected message", "a relay kind on the direct way"},
      {Way::kRelay, msg::Sealed{"g", "a"}, relay_only, "the relay way refuses every kind nobody took"},
      {Way::kRelay, msg::Clip{device_named("a"), {}}, relay_only, "a clip through the relay"},
      {Way::kRelay, msg::PairStart{device_named("a"), 1, "00"}, relay_only, "a join start through the relay"},
      {Way::kRelay, msg::Ack{true, std::nullopt}, relay_only, "even an ack"},
      {Way::kEnvelope, msg::Chat{device_named("a"), {}}, "unexpected message", "a chat item in an envelope"},
      {Way::kEnvelope, msg::Clip{device_named("a"), {}}, "unexpected message", "a clip in an envelope"},
  };
  // Nothing is ever registered here, so one table can serve all the rows.
  const Inbox inbox;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.why) + " (" + way_name(c.way) + ")");
    // The kind is the index of the message's alternative in the variant, the same for any content
    // of that kind.
    EXPECT_FALSE(inbox.takes(c.way, c.message.index()));
    // A sender is given on each way, so no refusal here can be put down to a missing one.
    EXPECT_EQ(answer_text(deliver(inbox, c.way, c.message, "a")), c.answer);
  }
}

TEST(Inbox, AHandlerServesTheWayItWasRegisteredFor) {
  auto calls = std::make_shared<Calls>();
  Inbox inbox;
  // Leave is registered for one way and pair_done for two under different names, so a lookup by
  // kind alone would either run a handler where none is expected or record the wrong name.
  inbox.add<msg::Leave>(Way::kEnvelope, recording(calls, "leave inside"));
  inbox.add<msg::PairDone>(Way::kRelay, recording(calls, "pair_done relayed"));
  inbox.add<msg::PairDone>(Way::kDirect, recording(calls, "pair_done direct"));
  struct Case {
    Way way;
    msg::Message message;
    std::string answer;
    // Empty when the delivery must be refused without running a handler.
    std::vector<std::string> ran;
    const char* why;
  };
  const Case cases[] = {
      {Way::kEnvelope, msg::Leave{"b"}, "ok", {"leave inside from b"}, "inside an envelope"},
      {Way::kDirect, msg::Leave{"b"}, "unexpected message", {}, "not bare on the direct way"},
      {Way::kRelay, msg::Leave{"b"}, "only encrypted group messages via relay", {}, "nor through the relay"},
      {Way::kRelay, msg::PairDone{"00"}, "ok", {"pair_done relayed from b"}, "each way its own handler"},
      {Way::kDirect, msg::PairDone{"00"}, "ok", {"pair_done direct from b"}, "the other way's"},
      {Way::kEnvelope, msg::PairDone{"00"}, "unexpected message", {}, "and none inside an envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.why) + " (" + way_name(c.way) + ")");
    // The list doubles as the expectation for takes: a row that names a handler must be taken, a
    // row that names none must not.
    EXPECT_EQ(inbox.takes(c.way, c.message.index()), !c.ran.empty());
    EXPECT_EQ(answer_text(deliver(inbox, c.way, c.message, "b")), c.answer);
    EXPECT_EQ(calls->take(), c.ran);
  }
}

// Through the relay a kind that names its sender is taken only from the
// device the relay names; a delivery without a proven sender (a bare
// direct one) is not held to it.
TEST(Inbox, TheNamedSenderMustBeTheProvenOne) {
  auto calls = std::make_shared<Calls>();
  Inbox inbox;
  // The view points into the message's own string, so it is valid only as long as that message is.
  const auto named = [](const msg::Contact& c) { return std::string_view(c.from); };
  inbox.add<msg::Contact>(Way::kRelay, recording(calls, "contact relayed"), named);
  // Registered with the same check as the relay way, so the last row passes because no sender is
  // proven and not because the check is absent.
  inbox.add<msg::Contact>(Way::kDirect, recording(calls, "contact direct"), named);
  struct Case {
    Way way;
    // Goes into the message as its claimed sender, while the next field is what the origin vouches
    // for. With "c" claimed and "b" proven the delivery is refused, and the empty list shows that
    // the handler did not run first.
    std::string names;
    std::optional<std::string> proven;
    std::string answer;
    std::vector<std::string> ran;
    const char* why;
  };
  const Case cases[] = {
      {Way::kRelay, "b", "b", "ok", {"contact relayed from b"}, "the relay's sender"},
      {Way::kRelay, "c", "b", "only encrypted group messages via relay", {}, "another device than the relay's"},
      {Way::kRelay, "b", "b\n", "only encrypted group messages via relay", {}, "compared byte for byte"},
      {Way::kRelay, "", "b", "only encrypted group messages via relay", {}, "an empty name is no sender"},
      {Way::kDirect, "c", std::nullopt, "ok", {"contact direct from nobody"}, "nothing proven: nothing to hold to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.why) + " (" + way_name(c.way) + ")");
    EXPECT_EQ(answer_text(deliver(inbox, c.way, msg::Contact{c.names, "nick", "text", ""}, c.proven)), c.answer);
    EXPECT_EQ(calls->take(), c.ran);
  }
}

TEST(Inbox, AHandlersAnswerGoesBackAsItIs) {
  Inbox inbox;
  // Only the kind of this reply is compared, as "hello"; the port 7 in it is not checked.
  inbox.add<msg::Hello>(Way::kDirect, [](Delivery d) -> asio::awaitable<Answer> {
    co_return proto::Frame{msg::Hello{std::get<msg::Hello>(d.message).device, 7}, crypto::Bytes{}};
  });
  inbox.add<msg::Ack>(Way::kDirect, [](Delivery) -> asio::awaitable<Answer> { co_return std::nullopt; });
  // A plain string makes a failed answer, which is no frame at all and so reads "failed: ..."
  // below.
  inbox.add<msg::PairStart>(Way::kDirect,
                            [](Delivery) -> asio::awaitable<Answer> { co_return Answer(std::string("io: early eof")); });
  // Unlike the handler above, the failed result is turned into a refusing ack, so its text comes
  // out as "nope" without the "failed: " prefix.
  inbox.add<msg::Probe>(Way::kDirect, [](Delivery) -> asio::awaitable<Answer> {
    co_return app::transport::ack_of(TextResult<void>(std::string("nope")));
  });
  struct Case {
    msg::Message message;
    std::string answer;
    const char* why;
  };
  const Case cases[] = {
      {msg::Hello{device_named("a"), 1}, "hello", "a frame of any kind"},
      {msg::Ack{true, std::nullopt}, "nothing", "nothing to send"},
      {msg::PairStart{device_named("a"), 1, "00"}, "failed: io: early eof", "an exchange that broke"},
      {msg::Probe{1}, "nope", "a failed result as a refusal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(answer_text(deliver(inbox, Way::kDirect, c.message)), c.answer);
  }
}

// Both handlers answer "ok", so only the record tells them apart: had both run it would hold two
// entries, and had the first stayed it would read "first from a".
TEST(Inbox, ALaterRegistrationReplacesTheEarlierOne) {
  auto calls = std::make_shared<Calls>();
  Inbox inbox;
  inbox.add<msg::Chat>(Way::kEnvelope, recording(calls, "first"));
  inbox.add<msg::Chat>(Way::kEnvelope, recording(calls, "second"));
  EXPECT_EQ(answer_text(deliver(inbox, Way::kEnvelope, msg::Chat{device_named("a"), {}}, "a")), "ok");
  EXPECT_EQ(calls->take(), std::vector<std::string>{"second from a"});
}

}  // namespace
}  // namespace qf::test
