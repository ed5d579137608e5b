// A catch-up answer leaves by the road its request came by: through the
// relay it is sealed whole, inside a large turn and past the relay-copy
// gate, both held until the relay link is done with its frame; on a direct
// connection it is written there. Either way the items it carries count as
// delivered only once the writer is done with its bytes, and a write that
// failed leaves them for the next request.
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/groups/groups.h"
#include "app/transport/inbox.h"
#include "chat_fixture.h"
#include "core/crypto/aead.h"
#include "core/crypto/encoding.h"
#include "support/eventually.h"
#include "support/files.h"

namespace qf::test {
namespace {

namespace chat = app::chat;
namespace groups = app::groups;
namespace transport = app::transport;
using namespace std::chrono_literals;

// Bounds a failure only.
constexpr auto kRoadLimit = 60s;

// A relay link as a test plays it: it takes the answer and its hold, and
// says it has written the frame (or dropped it) only when the test decides.
class HeldRelayLink final : public transport::RelayAnswer {
 public:
  explicit HeldRelayLink(asio::any_io_executor executor) : verdict_(std::move(executor), 1) {}

  asio::awaitable<bool> send(proto::Frame answer, std::shared_ptr<void> hold) override {
    {
      std::lock_guard lock(mu_);
      frame_ = std::move(answer);
      hold_ = std::move(hold);
    }
    taken_.store(true);
    auto [ec, written] = co_await verdict_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    // Let go with the frame, written or dropped, as the link does.
    std::shared_ptr<void> let_go;
    {
      std::lock_guard lock(mu_);
      let_go = std::move(hold_);
    }
    co_return !ec && written;
  }
  bool answered() const override { return taken_.load(); }

  bool taken() const { return taken_.load(); }
  void decide(bool written) { verdict_.try_send(std::error_code{}, written); }
  proto::Frame frame() {
    std::lock_guard lock(mu_);
    return frame_;
  }

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> verdict_;
  std::atomic<bool> taken_{false};
  std::mutex mu_;
  proto::Frame frame_;
  std::shared_ptr<void> hold_;
};

// A's chat: two items with files, together above the size from which
// answers are large.
class AnswerRoads : public ::testing::Test {
 protected:
  AnswerRoads() { store_file_items(a, clock, 2, kFileBytes); }

  // Each file alone below the large size, both together above it; large
  // enough too that a connection's buffers cannot take the whole answer.
  static constexpr std::size_t kFileBytes = (groups::kLargeSealBytes / 2) + (4u << 20);

  // `asker`'s catch-up request in group "g", as the group layer hands it on
  // from an envelope that came through the relay (`link`).
  // (In an optional: a future needs a result that can be made empty.)
  using Asked = std::future<std::optional<transport::Answer>>;
  Asked ask_through(const std::string& asker, transport::RelayAnswer& link) {
    proto::Frame request{msg::ChatSync{msg::DeviceInfo{asker, "M", "linux", ""}, 0, {}}, {}};
    app::storage::Group group;
    group.id = "g";
    group.key = key_text;
    auto asking = [](const transport::Inbox& inbox, proto::Frame frame,
                     transport::Origin origin) -> asio::awaitable<std::optional<transport::Answer>> {
      co_return co_await inbox.receive(std::move(frame), std::move(origin));
    };
    return asio::co_spawn(rt.io(),
                          asking(a.device.host.inbox, std::move(request),
                                 transport::from_envelope(asker, {}, group, nullptr, &link)),
                          asio::use_future);
  }

  // The ids of the items a sealed answer frame carries, opened with `with`.
  static std::vector<std::string> items_in(const proto::Frame& sealed, const crypto::Key32& with) {
    const auto* envelope = std::get_if<msg::Sealed>(&sealed.message);
    EXPECT_NE(envelope, nullptr);
    if (envelope == nullptr) return {};
    auto plain = crypto::aead_open(with, crypto::sealed_aad(envelope->group, envelope->from), sealed.payload);
    EXPECT_TRUE(plain);
    if (!plain) return {};
    auto inner = proto::decode_frame(*plain);
    EXPECT_TRUE(inner);
    if (!inner) return {};
    std::vector<std::string> ids;
    for (const auto& item : std::get<msg::ChatBatch>(inner->message).items) ids.push_back(item.id);
    return ids;
  }

  // The answer, once it came (a failure of the test otherwise).
  static std::optional<transport::Answer> answer_of(Asked& f) {
    if (f.wait_for(kRoadLimit) != std::future_status::ready) {
      ADD_FAILURE() << "never answered";
      return std::nullopt;
    }
    return f.get();
  }

  TestRuntime rt;
  TestClock clock;
  // Pool threads for two answers' reads side by side.
  ChatDevice a{rt, kIdA, "A", clock, 2};
  crypto::Key32 key = [] {
    crypto::Key32 k;
    k.fill(0x42);
    return k;
  }();
  std::string key_text = crypto::base64_encode(key);
};

const std::vector<std::string> kBoth = {"item-0", "item-1"};

// Two members ask through the relay at once. The first answer to be made
// holds its turn and the relay copy until its link says how its frame went;
// the second waits at the relay-copy gate meanwhile. A dropped frame leaves
// its items unmarked, so that member's next request brings them again; a
// written one marks them.
TEST_F(AnswerRoads, ThroughTheRelayTheTurnAndTheCopyLiveUntilTheLinkIsDone) {
  HeldRelayLink link_1(rt.io().get_executor());
  HeldRelayLink link_2(rt.io().get_executor());
  auto answer_1 = ask_through(kIdB, link_1);
  auto answer_2 = ask_through(kIdC, link_2);
  app::AppState& state = *a.device.state;

  ASSERT_TRUE(eventually(
      [&] {
        return (link_1.taken() || link_2.taken()) && groups::large_seal_count(state).copy_waiting == 1;
      },
      kRoadLimit))
      << "one answer with its link, the other at the relay-copy gate";
  const bool first_is_1 = link_1.taken();
  HeldRelayLink& first = first_is_1 ? link_1 : link_2;
  HeldRelayLink& second = first_is_1 ? link_2 : link_1;
  auto& first_answer = first_is_1 ? answer_1 : answer_2;
  auto& second_answer = first_is_1 ? answer_2 : answer_1;
  const std::string first_asker = first_is_1 ? kIdB : kIdC;
  const std::string second_asker = first_is_1 ? kIdC : kIdB;
  {
    const auto count = groups::large_seal_count(state);
    EXPECT_EQ(count.alive, 1u) << "one relay copy";
    EXPECT_EQ(count.turns, 2u) << "each answer in its turn";
  }
  EXPECT_FALSE(second.taken());
  EXPECT_EQ(items_in(first.frame(), key), kBoth);
  // The sealed bytes are those of the whole answer sealed at once.
  {
    const proto::Frame sealed = first.frame();
    const auto* envelope = std::get_if<msg::Sealed>(&sealed.message);
    ASSERT_NE(envelope, nullptr);
    auto plain = crypto::aead_open(key, crypto::sealed_aad(envelope->group, envelope->from), sealed.payload);
    ASSERT_TRUE(plain);
    auto inner = proto::decode_frame(*plain);
    ASSERT_TRUE(inner);
    const proto::Frame whole = chat::build_chat_batch(a.device.handle(), "g", 0, {});
    EXPECT_TRUE(inner->payload == whole.payload);
  }
  EXPECT_EQ(chat::delivered_marks(state), 0u) << "nothing is delivered before the link has written it";

  first.decide(false);
  const auto dropped = answer_of(first_answer);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped) << "a dropped frame is a failed answer";
  ASSERT_TRUE(eventually([&] { return second.taken(); }, kRoadLimit)) << "the gate opened for the second";
  {
    const auto count = groups::large_seal_count(state);
    EXPECT_EQ(count.alive, 1u);
    EXPECT_EQ(count.turns, 1u) << "the first answer's turn went with its frame";
    EXPECT_EQ(count.most, 1u) << "never two relay copies";
  }
  EXPECT_EQ(chat::delivered_marks(state), 0u);
  second.decide(true);
  const auto done = answer_of(second_answer);
  ASSERT_TRUE(done && *done);
  EXPECT_FALSE(**done) << "answered already: nothing more to send";
  EXPECT_EQ(chat::delivered_marks(state), 2u) << "the written answer's items";
  EXPECT_EQ(groups::large_seal_count(state).alive, 0u);
  EXPECT_EQ(groups::large_seal_count(state).turns, 0u);

  // The member whose frame was dropped asks again, and gets both items;
  // the other one's items are marked, so its own next request is empty.
  HeldRelayLink again(rt.io().get_executor());
  auto retried = ask_through(first_asker, again);
  ASSERT_TRUE(eventually([&] { return again.taken(); }, kRoadLimit));
  EXPECT_EQ(items_in(again.frame(), key), kBoth);
  again.decide(true);
  ASSERT_TRUE(answer_of(retried));
  HeldRelayLink marked(rt.io().get_executor());
  auto empty = ask_through(second_asker, marked);
  ASSERT_TRUE(eventually([&] { return marked.taken(); }, kRoadLimit));
  EXPECT_EQ(items_in(marked.frame(), key), std::vector<std::string>{});
  marked.decide(true);
  ASSERT_TRUE(answer_of(empty));
}

// On a direct connection, an asker that goes away while the answer is
// written leaves its items unmarked; its next request brings them.
TEST_F(AnswerRoads, ADirectWriteThatFailsLeavesTheItemsForTheNextRequest) {
  // B only seals requests, by hand: it runs nothing that would ask A for
  // the items on its own when A first hears of it.
  ChatDevice b{rt, kIdB, "B", clock};
  a.device.install_groups();
  a.device.listen();
  const auto group = make_shared_group("g", "G", {&a.device, &b.device});
  const crypto::Key32 group_key = *groups::decode_group_key(group.key);
  // B's request on a connection of its own, sealed anew as B seals every
  // request (a copy of one A has opened would be refused); with `whole`, the
  // answer read to its end, else B goes away once the answer has begun to
  // come.
  auto ask = [&](bool whole) {
    const crypto::Bytes request = *proto::encode_frame(*groups::seal_group_message(
        "g", group_key, kIdB, proto::Frame{msg::ChatSync{b.device.state->me, 0, {}}, {}}));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({kLoopback, a.device.port()});
    asio::write(socket, asio::buffer(request));
    crypto::Bytes answer;
    if (whole) {
      std::error_code ec;
      asio::read(socket, asio::dynamic_buffer(answer), ec);  // to the end: A closes after its answer
    } else {
      answer.resize(64);
      asio::read(socket, asio::buffer(answer));
    }
    return answer;
  };

  ask(false);
  ASSERT_TRUE(eventually([&] { return a.device.listener->active_connections() == 0; }, kRoadLimit))
      << "A is done with the connection";
  EXPECT_EQ(chat::delivered_marks(*a.device.state), 0u);
  EXPECT_TRUE(chat::items_under_way_to(*a.device.state, kIdB).empty());

  auto answer = proto::decode_frame(ask(true));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(items_in(*answer, group_key), kBoth);
  ASSERT_TRUE(eventually([&] { return a.device.listener->active_connections() == 0; }, kRoadLimit));
  EXPECT_EQ(chat::delivered_marks(*a.device.state), 2u);
}

}  // namespace
}  // namespace qf::test
