// Answering catch-up requests: many at once stay within the large turns,
// one member's repeated requests are answered one after the other, and the
// marks of delivered items end on time whoever asks.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/groups/groups.h"
#include "app/transport/transport.h"
#include "chat_fixture.h"
#include "core/crypto/aead.h"
#include "support/eventually.h"
#include "support/files.h"

namespace qf::test {
namespace {

namespace chat = app::chat;
namespace transport = app::transport;
using namespace std::chrono_literals;

// Bounds a failure only.
constexpr auto kAnswerLimit = 60s;

class CatchUpAnswersState : public ::testing::Test {
 protected:
  CatchUpAnswersState() { store_file_items(a, clock, 3, 1000); }

  // A catch-up request of `asker` in group "g", as the group layer hands it
  // on from an envelope that came through the relay.
  // (In an optional: a future needs a result that can be made empty.)
  using Asked = std::future<std::optional<transport::Answer>>;
  Asked ask(const std::string& asker) {
    proto::Frame request{msg::ChatSync{msg::DeviceInfo{asker, "M", "linux", ""}, 0, {}}, {}};
    app::storage::Group group;
    group.id = "g";
    auto asking = [](const transport::Inbox& inbox, proto::Frame frame,
                     transport::Origin origin) -> asio::awaitable<std::optional<transport::Answer>> {
      co_return co_await inbox.receive(std::move(frame), std::move(origin));
    };
    return asio::co_spawn(rt.io(), asking(a.device.host.inbox, std::move(request), transport::from_envelope(asker, {}, group)),
                          asio::use_future);
  }

  static std::size_t items_in(Asked& answer) {
    if (answer.wait_for(kAnswerLimit) != std::future_status::ready) {
      ADD_FAILURE() << "never answered";
      return 0;
    }
    transport::Answer got = *answer.get();
    EXPECT_TRUE(got && *got);
    if (!got || !*got) return 0;
    const auto* batch = std::get_if<msg::ChatBatch>(&(*got)->message);
    EXPECT_NE(batch, nullptr) << "an answer of another kind";
    return batch != nullptr ? batch->items.size() : 0;
  }

  TestRuntime rt;
  TestClock clock;
  // Pool threads for the reads held in the turns and for the looks of the
  // answers that wait for one.
  ChatDevice a{rt, kIdA, "A", clock, 2 + app::groups::kLargeSealsAtOnce};
};

// After an outage every member asks at once: the answers that read files
// take the large turns, so no more than those read at the same time, and
// every member still gets every item.
TEST_F(CatchUpAnswersState, EightMembersAtOnceReadWithinTheTurns) {
  HeldReads held(*a.device.state);
  std::vector<Asked> answers;
  for (int i = 0; i < 8; ++i) answers.push_back(ask("member-" + std::to_string(i)));
  const unsigned turns = app::groups::kLargeSealsAtOnce;
  ASSERT_TRUE(eventually(
      [&] {
        return held.reading() == static_cast<int>(turns) &&
               app::groups::large_seal_count(*a.device.state).waiting == 8 - turns;
      },
      kAnswerLimit))
      << "reading " << held.reading() << ", waiting " << app::groups::large_seal_count(*a.device.state).waiting;
  EXPECT_EQ(held.most(), static_cast<int>(turns)) << "the others wait for a turn before their first read";
  held.release();
  for (auto& answer : answers) EXPECT_EQ(items_in(answer), 3u);
  EXPECT_EQ(held.most(), static_cast<int>(turns));
}

// One member sending eight requests gets one answer under way at a time;
// the answers after the first leave out what the first carried.
TEST_F(CatchUpAnswersState, OneMembersRequestsAreAnsweredOneAfterTheOther) {
  HeldReads held(*a.device.state);
  std::vector<Asked> answers;
  for (int i = 0; i < 8; ++i) answers.push_back(ask("member-0"));
  ASSERT_TRUE(eventually([&] { return held.reading() == 1; }, kAnswerLimit));
  held.release();
  std::size_t carried = 0;
  for (auto& answer : answers) carried += items_in(answer);
  EXPECT_EQ(carried, 3u) << "each item once";
  EXPECT_EQ(held.most(), 1);
}

// A large answer to a request that came directly is sealed while it is
// written, from the files as they are read; on the wire it is the sealed
// form of the whole answer, which the asking device opens where it arrived.
TEST(CatchUpAnswer, ALargeAnswerSealedWhileWrittenIsTheWholeAnswerSealed) {
  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock, 2};
  ChatDevice b{rt, kIdB, "B", clock};
  // Asks by hand. A device without chats starts no catch-up of its own when
  // it sees A online, so no other answer can carry the item to it first.
  TestDevice c{rt, kIdC, "C"};
  for (TestDevice* d : {&a.device, &b.device, &c}) {
    d->install_groups();
    d->listen();
  }
  make_shared_group("g", "G", {&a.device, &b.device, &c});
  std::string bytes(app::groups::kLargeSealBytes + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4099);
  {
    chat::ChatRecord r;
    r.id = "big";
    r.device_id = kIdA;
    r.device_name = "A";
    r.created_at = clock.now->load() - 1000;
    r.text = "caption";
    r.kind = "file";
    r.file_name = "big.bin";
    const auto path = a.device.folder.path() / "chat" / "files" / "big.bin";
    write_file(path, bytes);
    r.file_path = path.string();
    r.file_size = bytes.size();
    auto store = chat::chat_store(*a.device.state).lock();
    chat::load_chat(*store, "g").messages = {r};
  }
  auto target_to_a = [](TestDevice& from) {
    std::optional<app::groups::SendTarget> to;
    for (auto& target : app::groups::group_send_targets(*from.state, "g")) {
      if (target.device_id == kIdA) to = target;
    }
    return to;
  };

  // C's request, sent by hand so that the answer's bytes can be looked at.
  const auto to = target_to_a(c);
  ASSERT_TRUE(to);
  const proto::Frame request{msg::ChatSync{c.state->me, 0, {}}, {}};
  auto sealed = app::groups::seal_group_message("g", to->key, kIdC, request);
  ASSERT_TRUE(sealed);
  auto reply = rt.run(transport::peer_request(to->addrs, *sealed), kAnswerLimit);
  ASSERT_TRUE(reply) << reply.error();
  const auto* envelope = std::get_if<msg::Sealed>(&reply->message);
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(envelope->group, "g");
  EXPECT_EQ(envelope->from, kIdA);
  // Opened whole, as any sealed object is.
  auto plain = crypto::aead_open(to->key, crypto::sealed_aad("g", kIdA), reply->payload);
  ASSERT_TRUE(plain) << "the bytes are one sealed object";
  auto inner = proto::decode_frame(*plain);
  ASSERT_TRUE(inner) << inner.error().display();
  const proto::Frame whole = chat::build_chat_batch(a.device.handle(), "g", 0, {});
  EXPECT_EQ(inner->message, whole.message);
  EXPECT_TRUE(inner->payload == whole.payload) << "the payload the whole answer holds";

  // B's own catch-up: opened and decoded in place, the file stored whole
  // (by this catch-up, or by the one B starts as it sees A online, which
  // may reach A first).
  const auto b_to_a = target_to_a(b.device);
  ASSERT_TRUE(b_to_a);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  b.device.handle().runtime.spawn("test catch-up", [](app::AppHandle app, app::groups::SendTarget target,
                                                      std::shared_ptr<std::promise<void>> end) -> asio::awaitable<void> {
    co_await chat::catch_up_chat(app, std::move(target));
    end->set_value();
  }(b.device.handle(), *b_to_a, done));
  ASSERT_EQ(finished.wait_for(kAnswerLimit), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return chat::chat_snapshot(*b.device.state, "g").size() == 1; }, kAnswerLimit));
  const auto stored = chat::chat_snapshot(*b.device.state, "g");
  ASSERT_TRUE(stored[0].file_path);
  EXPECT_EQ(read_file(*stored[0].file_path), bytes);
  EXPECT_EQ(stored[0].text, "caption");
}

// A device that never asks again still loses its marks once they end: they
// go when any device's list is asked for, or another delivery is marked.
TEST(LiveSendMarks, EndWithoutARequestFromTheirDevice) {
  struct Case {
    const char* why;
    std::function<void(app::AppState&)> next;
  };
  const Case cases[] = {
      {"another device asks", [](app::AppState& s) { EXPECT_TRUE(chat::items_under_way_to(s, kIdC).empty()); }},
      {"another delivery ends", [](app::AppState& s) { chat::LiveSend failed(s, kIdC, "other"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestRuntime rt;
    TestClock clock;
    ChatDevice a{rt, kIdA, "A", clock};
    app::AppState& state = *a.device.state;
    for (const char* item : {"one", "two"}) {
      chat::LiveSend sent(state, kIdB, item);
      sent.delivered();
    }
    EXPECT_EQ(chat::delivered_marks(state), 2u);
    clock.advance(chat::kDeliveredMarkMs - 1);
    c.next(state);
    EXPECT_EQ(chat::delivered_marks(state), 2u) << "not yet ended";
    clock.advance(1);
    c.next(state);
    EXPECT_EQ(chat::delivered_marks(state), 0u) << "B never asked, and its marks are gone";
  }
}

}  // namespace
}  // namespace qf::test
