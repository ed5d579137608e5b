// Three devices of one group in one process, on loopback and the in-memory
// relay: items reach every member once, a device that was away catches up
// when it is back, reactions fold in time order and read marks clear the
// unread count.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/groups/groups.h"
#include "chat_fixture.h"
#include "core/crypto/sha256.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/relay_router.h"

#include <asio/read.hpp>

namespace qf::test {
namespace {

namespace chat = app::chat;
namespace groups = app::groups;

constexpr std::uint64_t kChatDay = 86'400'000;

// Hands the request of each connection on to a port and keeps the answer
// from the sender, which waits until its own deadline: what a lost answer
// looks like, once the receiver has taken the request.
class AnswerLosingProxy {
 public:
  explicit AnswerLosingProxy(std::uint16_t to)
      : to_(to), acceptor_(io_, asio::ip::tcp::endpoint(kLoopback, 0)), thread_([this] { run(); }) {}
  ~AnswerLosingProxy() {
    stopping_ = true;
    std::error_code ignored;
    asio::io_context io;
    asio::ip::tcp::socket wake(io);
    wake.connect(asio::ip::tcp::endpoint(kLoopback, port()), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  app::SocketAddr addr() const { return loopback(port()); }
  int forwarded() const { return forwarded_.load(); }

 private:
  void run() {
    while (!stopping_) {
      std::error_code ec;
      asio::ip::tcp::socket from(io_);
      acceptor_.accept(from, ec);
      if (ec || stopping_) return;
      std::string head(proto::kFrameHeadBytes, '\0');
      asio::read(from, asio::buffer(head), ec);
      if (ec) continue;
      std::uint64_t rest = 0;
      for (std::size_t i = 5; i < 9; ++i) rest = (rest << 8) | static_cast<std::uint8_t>(head[i]);
      std::uint64_t payload = 0;
      for (std::size_t i = 9; i < 17; ++i) payload = (payload << 8) | static_cast<std::uint8_t>(head[i]);
      std::string request(rest + payload, '\0');
      asio::read(from, asio::buffer(request), ec);
      if (ec) continue;
      asio::ip::tcp::socket on(io_);
      on.connect(asio::ip::tcp::endpoint(kLoopback, to_), ec);
      if (ec) continue;
      asio::write(on, asio::buffer(head + request), ec);
      char sink[4096];
      while (!ec) on.read_some(asio::buffer(sink), ec);  // the answer, kept
      ++forwarded_;
      ec.clear();
      while (!ec) from.read_some(asio::buffer(sink), ec);  // until the sender gives up
    }
  }

  const std::uint16_t to_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> forwarded_{0};
  std::thread thread_;
};

class ChatThreeDevices : public ::testing::Test {
 protected:
  ChatThreeDevices() {
    for (ChatDevice* d : {&a, &b, &c}) {
      d->device.install_groups();
      d->device.listen();
    }
    a.device.join_relay(router);
    b.device.join_relay(router);
    group = make_shared_group("g", "Группа", {&a.device, &b.device, &c.device});
  }

  static std::vector<chat::ChatRecord> records(ChatDevice& d) {
    return chat::chat_snapshot(*d.device.state, "g");
  }
  static std::vector<std::string> ids(ChatDevice& d) {
    std::vector<std::string> out;
    for (const auto& r : records(d)) out.push_back(r.id);
    return out;
  }
  static chat::ChatSummary summary(ChatDevice& d) {
    const auto aliases = d.device.state->config.lock()->aliases;
    return chat::chat_summary(*d.device.state, "g", aliases);
  }
  static std::vector<chat::ReactionView> reactions_on(ChatDevice& d, const std::string& id) {
    for (auto& r : chat::chat_view(*d.device.state, "g")) {
      if (r.id == id) return r.reactions;
    }
    return {};
  }
  // Runs one chat catch-up of `from` with `with` to its end; false when it
  // did not end.
  static bool catch_up(ChatDevice& from, const char* with) {
    std::optional<groups::SendTarget> to;
    for (auto& target : groups::group_send_targets(*from.device.state, "g")) {
      if (target.device_id == with) to = target;
    }
    if (!to) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    from.device.handle().runtime.spawn(
        "test catch-up", [](app::AppHandle app, groups::SendTarget target,
                            std::shared_ptr<std::atomic<bool>> finished) -> asio::awaitable<void> {
          co_await chat::catch_up_chat(app, std::move(target));
          finished->store(true);
        }(from.device.handle(), *to, done));
    return eventually([&] { return done->load(); });
  }
  // A's item `id` whose text is `text`, as A sends it to each device.
  groups::InnerFrame item_of_a(const std::string& id, const std::string& text) {
    msg::ChatMeta meta = item_meta(id, clock.now->load(), a.device.state->me, text.size());
    meta.sha256 = crypto::sha256_hex(std::string_view(text));
    return std::make_shared<const proto::Frame>(
        proto::Frame{msg::Chat{a.device.state->me, meta}, crypto::Bytes(text.begin(), text.end())});
  }
  // The target of B, sealed with the group's key, at `addrs`.
  groups::SendTarget b_at(std::vector<app::SocketAddr> addrs) {
    return groups::SendTarget{kIdB, "B", "g", std::move(addrs), *groups::decode_group_key(group.key)};
  }
  std::string post(ChatDevice& from, std::string text, std::optional<chat::ChatAttachment> file = std::nullopt,
                   chat::ChatSendOptions options = {}) {
    clock.advance(1'000);
    auto sent = chat::send_chat_message(from.device.handle(), "g", std::move(text), std::move(file), options);
    EXPECT_TRUE(sent.has_value()) << sent.error();
    return sent ? sent->id : std::string();
  }

  TestRuntime rt;
  RelayRouter router;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock};
  ChatDevice b{rt, kIdB, "B", clock};
  ChatDevice c{rt, kIdC, "C", clock};
  app::storage::Group group;
};

TEST_F(ChatThreeDevices, ItemsReachEveryMemberOnce) {
  const std::string text_id = post(a, "привет всем");
  const std::string file_id = post(a, "отчёт", chat::ChatAttachment{"report.txt", {'r', 'e', 'p'}});
  for (ChatDevice* d : {&b, &c}) {
    SCOPED_TRACE(d->device.state->me.name);
    ASSERT_TRUE(eventually([&] { return ids(*d).size() == 2; }));
    EXPECT_EQ(ids(*d), (std::vector<std::string>{text_id, file_id}));
    const auto stored = records(*d);
    EXPECT_EQ(stored[0].text, "привет всем");
    EXPECT_EQ(stored[1].kind, "file");
    ASSERT_TRUE(stored[1].file_path.has_value());
    EXPECT_EQ(read_file(*stored[1].file_path), "rep");
    // Announced after the chat lock is released: the items may be seen first.
    EXPECT_TRUE(d->device.shell.wait_for_count("chat-changed", 2, std::chrono::seconds(10)));
    EXPECT_EQ(d->device.shell.count("chat-changed"), 2u);
  }

  // One item delivered to B twice at the same moment, directly and through
  // the relay: stored once, announced once.
  auto inner = item_of_a("both-roads", "twice");
  const groups::SendTarget direct = b_at({b.device.addr()});
  const groups::SendTarget relayed = b_at({});
  std::vector<std::thread> senders;
  for (const groups::SendTarget* target : {&direct, &relayed}) {
    senders.emplace_back([&, target] {
      auto sent = rt.run(groups::sealed_send(a.device.handle(), *target, inner));
      EXPECT_TRUE(sent.has_value()) << sent.error();
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_FALSE(router.requests().empty()) << "one copy went through the relay";
  EXPECT_EQ(ids(b).size(), 3u);
  EXPECT_EQ(b.device.shell.count("chat-changed"), 3u);
}

TEST_F(ChatThreeDevices, TextsPastTheLimitReachNoOneAndTheirSenderIsTold) {
  c.device.stop();  // C is away; it catches up at the end
  const std::string too_long(chat::kMaxChatTextBytes + 1, 'x');
  // Posted here: refused before anything is stored or sent.
  clock.advance(1'000);
  auto posted = chat::send_chat_message(a.device.handle(), "g", too_long, std::nullopt, {});
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error(), "сообщение больше 1 МБ");
  EXPECT_TRUE(ids(a).empty());

  // Sent by a member that does not check: B refuses it, and the refusal is
  // what A's delivery ends with (and records as B's last error).
  auto key = groups::decode_group_key(group.key);
  ASSERT_TRUE(key.has_value());
  msg::ChatMeta meta = item_meta("too-long", clock.now->load(), a.device.state->me, too_long.size());
  meta.sha256 = crypto::sha256_hex(too_long);
  auto inner = std::make_shared<const proto::Frame>(
      proto::Frame{msg::Chat{a.device.state->me, meta}, crypto::Bytes(too_long.begin(), too_long.end())});
  auto sent = rt.run(groups::sealed_send(a.device.handle(), groups::SendTarget{kIdB, "B", "g", {b.device.addr()}, *key},
                                         inner));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "сообщение больше 1 МБ");
  EXPECT_TRUE(ids(b).empty());

  // Held on A from before (an older version let it through): a catch-up
  // answer leaves it out, and brings the rest.
  {
    chat::ChatRecord old;
    old.id = "held-long";
    old.device_id = kIdA;
    old.device_name = "A";
    old.created_at = clock.now->load() - 1'000;
    old.text = too_long;
    auto store = chat::chat_store(*a.device.state).lock();
    chat::append_chat_record(*store, "g", old);
  }
  const std::string short_id = post(a, "короткое");
  const proto::Frame answer = chat::build_chat_batch(a.device.handle(), "g", 0, {});
  ASSERT_EQ(std::get<msg::ChatBatch>(answer.message).items.size(), 1u);
  EXPECT_EQ(std::get<msg::ChatBatch>(answer.message).items[0].id, short_id);
  ASSERT_TRUE(eventually([&] { return ids(b).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return a.device.app_runtime->task_count() == 0; }));
  // The relay took the item for C, which counts as delivered for a while.
  clock.advance(chat::kDeliveredMarkMs + 1);
  c.device.listen();
  ASSERT_TRUE(catch_up(c, kIdA));
  EXPECT_EQ(ids(c), std::vector<std::string>{short_id});
}

TEST_F(ChatThreeDevices, DeviceThatWasAwayCatchesUp) {
  // An item older than the catch-up window, which nobody brings back.
  {
    chat::ChatRecord old;
    old.id = "older-than-14-days";
    old.device_id = kIdA;
    old.device_name = "A";
    old.created_at = clock.now->load() - 15 * kChatDay;
    old.text = "old";
    auto store = chat::chat_store(*a.device.state).lock();
    chat::append_chat_record(*store, "g", old);
  }
  c.device.stop();  // C is away while A posts
  const std::string text_id = post(a, "пока тебя не было");
  const std::string file_id = post(a, "", chat::ChatAttachment{"photo.bin", crypto::Bytes(1000, 7)});
  ASSERT_TRUE(eventually([&] { return ids(b).size() == 2; }));
  EXPECT_TRUE(ids(c).empty());

  LogCapture log("chat");
  clock.advance(5 * kChatDay);
  c.device.listen();
  groups::sync_with_device(c.device.handle(), kIdA);  // what presence does when A answers again
  ASSERT_TRUE(eventually([&] { return ids(c).size() == 2; }));
  EXPECT_EQ(ids(c), (std::vector<std::string>{text_id, file_id}));
  const auto stored = records(c);
  ASSERT_TRUE(stored[1].file_path.has_value());
  EXPECT_EQ(read_file(*stored[1].file_path), std::string(1000, 7));
  ASSERT_TRUE(eventually([&] { return log.contains("info", "caught up 2 chat messages from A"); }));
  EXPECT_TRUE(c.device.shell.wait_for_count("chat-changed", 2, std::chrono::seconds(10)));
  EXPECT_EQ(c.device.shell.count("chat-changed"), 2u);

  // The next catch-up, with B, finds nothing missing: no item, no line.
  ASSERT_TRUE(catch_up(c, kIdB));
  EXPECT_EQ(ids(c), (std::vector<std::string>{text_id, file_id}));
  EXPECT_EQ(c.device.shell.count("chat-changed"), 2u);
  EXPECT_FALSE(log.contains("info", "from B"));
}

// A file whose live delivery to B is under way is not also put into a
// catch-up answer to B (it would cross twice, and be read and sealed once
// more on A); once B has taken it the mark stays a while, for a request B
// made before it stored the item, then ends.
TEST_F(ChatThreeDevices, AnItemUnderWayIsLeftToTheLiveRoad) {
  HeldWrites held(*b.device.state);
  const std::string file_id = post(a, "", chat::ChatAttachment{"report.bin", crypto::Bytes(5000, 9)});
  ASSERT_TRUE(held.started()) << "B is storing the file it was sent";

  LogCapture log("chat");
  // B asks A while the file is on its way. Had the answer held the file,
  // storing it would wait for the held writer and the catch-up would not end.
  ASSERT_TRUE(catch_up(b, kIdA));
  EXPECT_FALSE(log.contains("info", "caught up"));
  EXPECT_TRUE(ids(b).empty());

  held.release();
  ASSERT_TRUE(eventually([&] { return ids(b) == std::vector<std::string>{file_id}; }));
  ASSERT_TRUE(eventually([&] { return ids(c) == std::vector<std::string>{file_id}; }));
  // Marked while both deliveries end and for a while after.
  ASSERT_TRUE(eventually([&] { return a.device.app_runtime->task_count() == 0; }));
  for (const char* device : {kIdB, kIdC}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(chat::items_under_way_to(*a.device.state, device), std::vector<std::string>{file_id});
  }
  clock.advance(chat::kDeliveredMarkMs + 1);
  EXPECT_TRUE(chat::items_under_way_to(*a.device.state, kIdB).empty());
  EXPECT_TRUE(chat::items_under_way_to(*a.device.state, kIdC).empty());
}

// A's exchange with B at one of B's addresses ran past its deadline after
// B had taken the item (B's answer was lost). A goes on to B's next
// address with the item sealed anew, which is no copy of anything B has
// seen: B takes it, keeps it once (by its id), and A reports it delivered
// without asking the relay.
TEST_F(ChatThreeDevices, ARetryAfterALostAnswerIsDeliveredOnce) {
  AnswerLosingProxy proxy(b.device.port());
  auto sent = rt.run(
      groups::sealed_send(a.device.handle(), b_at({proxy.addr(), b.device.addr()}), item_of_a("lost-answer", "again")));
  EXPECT_EQ(proxy.forwarded(), 1);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(ids(b), std::vector<std::string>{"lost-answer"});
  EXPECT_TRUE(b.device.shell.wait_for_count("chat-changed", 1, std::chrono::seconds(10)));
  EXPECT_EQ(b.device.shell.count("chat-changed"), 1u);
  EXPECT_TRUE(router.requests().empty());
}

// Through the relay B answers an item with a plain ack, which the relay's
// operator could have written: A takes it as the answer to the item, but
// not as B holding it (the mark that keeps the item out of catch-up
// answers a while) nor as B being online. An item the relay keeps for
// later is not delivered either. C, reached directly, is marked. (B and C
// count A as online already, so that neither asks A for a catch-up, whose
// answer would mark what it carries.)
TEST_F(ChatThreeDevices, NeitherTheRelaysAckNorItsQueueMarksAnItemDelivered) {
  b.device.stop();  // B is reached through the relay only
  groups::seed_peers_from_groups(*a.device.state);
  struct Case {
    const char* why;
    std::optional<RelayRouter::Answer> relay;  // none: delivered to B
    bool on_b;
  };
  const Case cases[] = {
      {"B answers through the relay", std::nullopt, true},
      {"the relay keeps it for B", RelayRouter::queued(), false},
  };
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.why);
    if (c_.relay) {
      router.answer_requests_to(kIdB, *c_.relay);
    } else {
      router.deliver_requests_to(kIdB);
    }
    for (ChatDevice* d : {&b, &c}) {
      app::Peer seen;
      seen.id = kIdA;
      seen.online_at = clock.now->load();
      d->device.state->peers.lock()->insert_or_assign(kIdA, seen);
    }
    const std::string id = post(a, c_.why);
    ASSERT_TRUE(eventually([&] { return !ids(c).empty() && ids(c).back() == id; }));
    ASSERT_TRUE(eventually([&] { return a.device.app_runtime->task_count() == 0; }));
    EXPECT_EQ(chat::items_under_way_to(*a.device.state, kIdC), std::vector<std::string>{id}) << "C took it directly";
    EXPECT_TRUE(chat::items_under_way_to(*a.device.state, kIdB).empty());
    EXPECT_EQ(!ids(b).empty() && ids(b).back() == id, c_.on_b);
    EXPECT_FALSE(app::peer_is_online(*a.device.state, kIdB));
    clock.advance(chat::kDeliveredMarkMs + 1);  // the next row starts with no mark
  }
}

TEST_F(ChatThreeDevices, ReactionsFoldInTimeOrderAndReadMarksClearUnread) {
  const std::string hello = post(a, "hello");
  ASSERT_TRUE(eventually([&] { return ids(b).size() == 1 && ids(c).size() == 1; }));

  post(c, "👍", std::nullopt, app::chat::ChatSendOptions{.author = {}, .to = {}, .react_to = hello});
  ASSERT_TRUE(eventually([&] { return ids(a).size() == 2; }));
  post(b, "👍", std::nullopt, app::chat::ChatSendOptions{.author = {}, .to = {}, .react_to = hello});
  ASSERT_TRUE(eventually([&] { return ids(a).size() == 3; }));
  EXPECT_EQ(reactions_on(a, hello), (std::vector<chat::ReactionView>{{"👍", 2, false, {kIdC, kIdB}}}));

  // B changes its mind, then A reacts too.
  post(b, "❤", std::nullopt, app::chat::ChatSendOptions{.author = {}, .to = {}, .react_to = hello});
  ASSERT_TRUE(eventually([&] { return ids(a).size() == 4; }));
  post(a, "👍", std::nullopt, app::chat::ChatSendOptions{.author = {}, .to = {}, .react_to = hello});
  EXPECT_EQ(reactions_on(a, hello),
            (std::vector<chat::ReactionView>{{"👍", 2, true, {kIdC, kIdA}}, {"❤", 1, false, {kIdB}}}));

  // Reactions are never unread; B's message is, until A reads the chat.
  EXPECT_EQ(summary(a).unread, 0u);
  post(b, "новости");
  ASSERT_TRUE(eventually([&] { return summary(a).unread == 1; }));
  EXPECT_EQ(summary(a).last_text, "новости");
  EXPECT_EQ(summary(a).last_from, "B");
  chat::mark_chat_read(a.device.handle(), "g");
  EXPECT_EQ(summary(a).unread, 0u);
  EXPECT_EQ(summary(a).last_text, "новости");
}

}  // namespace
}  // namespace qf::test
