// Pictures other devices send are stored off the network threads: while
// their work is held at a known point (the attachment write, which runs in
// the same step as the preview's decode), the peer port answers a plain
// hello, a sealed hello, a text clip and a chat text. A quit while a
// catch-up batch of pictures is being stored ends once the picture under
// way is done: the rest is dropped, the chat file on disk stays valid with
// no temporary file beside it, and the next catch-up brings what was left.
// And one member's large pictures, held in their step, keep no other
// member's small picture waiting. Turns go by what a sender cannot choose:
// pictures a member sends from its address under another member's id, or
// under a new made-up id each, take that address's turn; and each address
// has a bound on its pictures waiting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/clipsync/clip_delivery.h"
#include "app/groups/groups.h"
#include "app/transport/transport.h"
#include "chat_fixture.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/image_bytes.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
namespace chat = app::chat;
namespace groups = app::groups;

// Bounds a failure only.
constexpr auto kFailLimit = 60s;

// A sender's timings when its pictures are held on B or wait their turns
// there: its requests may wait for all of them, however slow the machine.
app::transport::Timings patient() { return patient_timings(kFailLimit); }

// Sends on the test runtime without waiting; the future gives "ok" for an
// answer, else the error.
std::future<std::string> answer_of(TestRuntime& rt, asio::awaitable<TextResult<proto::Frame>> request) {
  return asio::co_spawn(rt.io(), request_outcome(std::move(request)), asio::use_future);
}

// The target B is to `from` in group "g".
groups::SendTarget to_b(ChatDevice& from) {
  for (auto& target : groups::group_send_targets(*from.device.state, "g")) {
    if (target.device_id == kIdB) return target;
  }
  throw std::runtime_error("no target B");
}

class PictureLane : public ::testing::Test {
 protected:
  PictureLane() {
    for (ChatDevice* d : {&a, &b}) {
      d->device.install_groups();
      d->device.listen();
    }
    make_shared_group("g", "Группа", {&a.device, &b.device});
  }

  groups::SendTarget a_to_b() { return to_b(a); }

  // A chat item of A with a picture file, as A's live road sends it.
  groups::InnerFrame picture_item(const std::string& id) {
    crypto::Bytes file(3000, static_cast<std::uint8_t>(id.size()));
    msg::ChatMeta meta = item_meta(id, clock.now->load(), a.device.state->me, 0);
    meta.file_name = id + ".png";
    meta.file_len = file.size();
    meta.file_size = file.size();
    meta.sha256 = crypto::sha256_hex(file);
    return std::make_shared<const proto::Frame>(proto::Frame{msg::Chat{a.device.state->me, meta}, std::move(file)});
  }
  groups::InnerFrame text_item(const std::string& id, const std::string& text) {
    msg::ChatMeta meta = item_meta(id, clock.now->load(), a.device.state->me, text.size());
    meta.sha256 = crypto::sha256_hex(std::string_view(text));
    return std::make_shared<const proto::Frame>(
        proto::Frame{msg::Chat{a.device.state->me, meta}, crypto::Bytes(text.begin(), text.end())});
  }
  groups::InnerFrame text_clip(const std::string& text) {
    return std::make_shared<const proto::Frame>(local_text_clip(a.device.state->me, text));
  }

  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock, 1, patient()};
  ChatDevice b{rt, kIdB, "B", clock};
};

TEST_F(PictureLane, ThePeerPortAnswersWhilePicturesAreHeld) {
  b.device.start_clipboard();
  HeldWrites held(*b.device.state);
  // More pictures than B has network threads, each held in its step.
  std::vector<std::future<std::string>> pictures;
  for (const char* id : {"pic-1", "pic-2", "pic-3"}) {
    pictures.push_back(answer_of(rt, groups::sealed_request(a.device.handle(), a_to_b(), picture_item(id))));
  }
  ASSERT_TRUE(held.started()) << "a picture's step began";

  struct Probe {
    const char* what;
    std::function<std::future<std::string>()> send;
  };
  const Probe probes[] = {
      {"a plain hello from a device in no group",
       [&] {
         static const proto::Frame hello{msg::Hello{msg::DeviceInfo{"dev-stranger", "Чужой", "linux", ""}, 0}, {}};
         return answer_of(rt, app::transport::peer_request({b.device.addr()}, hello));
       }},
      {"a sealed hello",
       [&] {
         auto hello = std::make_shared<const proto::Frame>(proto::Frame{msg::Hello{a.device.state->me, a.device.port()}, {}});
         return answer_of(rt, groups::sealed_request(a.device.handle(), a_to_b(), std::move(hello)));
       }},
      {"a text clip", [&] { return answer_of(rt, groups::sealed_request(a.device.handle(), a_to_b(), text_clip("пока жду"))); }},
      {"a chat text",
       [&] { return answer_of(rt, groups::sealed_request(a.device.handle(), a_to_b(), text_item("text-1", "привет"))); }},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    auto answer = p.send();
    ASSERT_EQ(answer.wait_for(kFailLimit), std::future_status::ready);
    EXPECT_EQ(answer.get(), "ok");
  }
  auto now = b.device.clipboard_now();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(clip_summary(now), "text:пока жду");
  EXPECT_EQ(chat::chat_snapshot(*b.device.state, "g").size(), 1u) << "the text is stored, the pictures not yet";

  held.release();
  for (auto& p : pictures) {
    ASSERT_EQ(p.wait_for(kFailLimit), std::future_status::ready);
    EXPECT_EQ(p.get(), "ok");
  }
  EXPECT_EQ(chat::chat_snapshot(*b.device.state, "g").size(), 4u);
}

// B's attachment writer, holding every write while `holding` until as many
// writes as released have passed.
class CountedWrites {
 public:
  explicit CountedWrites(app::AppState& state) {
    app::chat::AttachmentWriter files = app::chat::attachment_writer(state);
    app::chat::set_attachment_writer(state, [s = shared_, files](const std::filesystem::path& path,
                                                                  crypto::ByteView bytes) {
      {
        std::unique_lock lock(s->mu);
        const int mine = ++s->begun;
        s->cv.notify_all();
        s->cv.wait_for(lock, kFailLimit, [&] { return !s->holding || mine <= s->released; });
      }
      return files(path, bytes);
    });
  }
  ~CountedWrites() { stop_holding(); }
  bool begun(int n) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, kFailLimit, [&] { return shared_->begun >= n; });
  }
  int begun_now() {
    std::lock_guard lock(shared_->mu);
    return shared_->begun;
  }
  void release(int n) {
    std::lock_guard lock(shared_->mu);
    shared_->released = n;
    shared_->cv.notify_all();
  }
  void stop_holding() {
    std::lock_guard lock(shared_->mu);
    shared_->holding = false;
    shared_->cv.notify_all();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int begun = 0;
    int released = 0;
    bool holding = true;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

TEST_F(PictureLane, AQuitDuringACatchUpOfPicturesDropsTheRestCleanly) {
  constexpr int kPictures = 6;
  b.device.stop();  // B is away while A posts
  for (int i = 0; i < kPictures; ++i) {
    clock.advance(1'000);
    crypto::Bytes file(2000 + i, static_cast<std::uint8_t>(i));
    auto sent = chat::send_chat_message(a.device.handle(), "g", "",
                                        chat::ChatAttachment{"photo-" + std::to_string(i) + ".png", file}, {});
    ASSERT_TRUE(sent.has_value()) << sent.error();
  }
  // A's live road gives up on B, which is away: until then A counts the
  // items as on their way to B and leaves them out of its answer.
  ASSERT_TRUE(eventually([&] { return chat::items_under_way_to(*a.device.state, kIdB).empty(); }, kFailLimit));
  CountedWrites writes(*b.device.state);
  auto catch_up = [this] {
    groups::SendTarget to;
    for (auto& target : groups::group_send_targets(*b.device.state, "g")) {
      if (target.device_id == kIdA) to = target;
    }
    b.device.app_runtime->spawn("test catch-up", chat::catch_up_chat(b.device.handle(), to));
  };
  catch_up();
  ASSERT_TRUE(writes.begun(1)) << "the first picture's step began";

  // The quit: the picture under way is let through once it has begun, and
  // nothing after it may be needed for the quit to end.
  auto quit = std::async(std::launch::async, [&] { b.device.app_runtime->shutdown(); });
  ASSERT_TRUE(eventually([&] { return b.device.app_runtime->stopping(); }));
  writes.release(1);
  const bool ended = quit.wait_for(kFailLimit) == std::future_status::ready;
  writes.stop_holding();  // ends a wrong run too
  quit.wait();
  ASSERT_TRUE(ended) << "the quit waited for the pictures after the one under way";
  EXPECT_EQ(writes.begun_now(), 1) << "no picture was begun after the quit";

  // What the next start finds: a chat file that reads back whole, holding
  // at most the picture that was under way, and no temporary file.
  const std::filesystem::path dir = b.device.folder.path() / "chat";
  const auto on_disk = chat::read_chat_file(chat::chat_file_path(dir, "g"), chat::chat_files_dir(dir), clock.now->load());
  EXPECT_LE(on_disk.messages.size(), 1u);
  const auto stored = chat::chat_snapshot(*b.device.state, "g");
  EXPECT_EQ(on_disk.messages.size(), stored.size()) << "the file holds what the device holds";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    if (entry.is_regular_file() && entry.path().parent_path() == chat::chat_files_dir(dir)) {
      EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [&](const chat::ChatRecord& r) {
        return r.file_path && std::filesystem::path(*r.file_path) == entry.path();
      })) << "a file no item names: " << name;
    }
  }

  // The next start's catch-up brings the pictures that were dropped (once
  // A no longer counts its answer of moments ago as what B has).
  clock.advance(chat::kDeliveredMarkMs + 1'000);
  b.device.app_runtime = std::make_unique<app::Runtime>();
  catch_up();
  ASSERT_TRUE(eventually([&] { return chat::chat_snapshot(*b.device.state, "g").size() == kPictures; }, kFailLimit));
  for (const auto& r : chat::chat_snapshot(*b.device.state, "g")) {
    ASSERT_TRUE(r.file_path.has_value()) << r.id;
    EXPECT_TRUE(std::filesystem::exists(*r.file_path)) << r.id;
  }
}

// A copy of an item whose picture is being decoded (a catch-up can bring
// one while the live road's copy is still under way) is answered at once
// and left to the copy under way: the picture is decoded and written once,
// and once it is stored no mark of it is left behind.
TEST_F(PictureLane, ACopyOfAPictureBeingDecodedIsLeftToTheOneUnderWay) {
  CountedWrites writes(*b.device.state);
  const groups::InnerFrame item = picture_item("pic-copy");
  auto first = answer_of(rt, groups::sealed_request(a.device.handle(), a_to_b(), item));
  ASSERT_TRUE(writes.begun(1)) << "the first copy's step began";

  auto copy = answer_of(rt, groups::sealed_request(a.device.handle(), a_to_b(), item));
  const bool answered = copy.wait_for(kFailLimit) == std::future_status::ready;
  writes.release(1);
  ASSERT_TRUE(answered) << "the copy waited for the one under way";
  EXPECT_EQ(copy.get(), "ok");
  // A may have stopped waiting for the first answer by now (its exchange
  // is short); B stores the item all the same.
  ASSERT_EQ(first.wait_for(kFailLimit), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return chat::chat_snapshot(*b.device.state, "g").size() == 1; }, kFailLimit));
  EXPECT_EQ(writes.begun_now(), 1) << "the picture was decoded and written twice";
  EXPECT_TRUE(eventually([&] { return chat::chat_store(*b.device.state).lock()->decoding.empty(); }, kFailLimit));
}

// Three members: A and C send pictures to B.
class PictureTurns : public ::testing::Test {
 protected:
  PictureTurns() {
    for (ChatDevice* d : {&a, &b, &c}) {
      d->device.install_groups();
      d->device.listen();
    }
    make_shared_group("g", "Группа", {&a.device, &b.device, &c.device});
  }


  // A chat item of `from` with the file `name`.
  groups::InnerFrame picture_item(ChatDevice& from, const std::string& id, const std::string& name,
                                  crypto::Bytes file) {
    msg::ChatMeta meta = item_meta(id, clock.now->load(), from.device.state->me, 0);
    meta.file_name = name;
    meta.file_len = file.size();
    meta.file_size = file.size();
    meta.sha256 = crypto::sha256_hex(file);
    return std::make_shared<const proto::Frame>(proto::Frame{msg::Chat{from.device.state->me, meta}, std::move(file)});
  }

  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock, 1, patient()};
  ChatDevice b{rt, kIdB, "B", clock};
  ChatDevice c{rt, kIdC, "C", clock, 1, patient()};
};

TEST_F(PictureTurns, ASmallPictureIsStoredWhileAnotherMembersLargeOnesAreHeld) {
  // B holds the step of every large picture (named "large-...") until
  // released; a small picture's step goes through.
  Release release;
  auto large_begun = std::make_shared<std::atomic<int>>(0);  // shared: a failing run may end first
  app::chat::AttachmentWriter files = app::chat::attachment_writer(*b.device.state);
  app::chat::set_attachment_writer(*b.device.state, [files, large_begun, released = release.waiter()](
                                                        const std::filesystem::path& path, crypto::ByteView bytes) {
    if (path.filename().string().find("large") != std::string::npos) {
      ++*large_begun;
      (void)released.wait_for(kFailLimit);
    }
    return files(path, bytes);
  });
  // Pictures above the small lane's 16 MiB: stored on the large lane, one
  // at a time, each held there.
  constexpr int kLarge = 4;
  const crypto::Bytes big = flat_png(2100, 2100);
  std::vector<std::future<std::string>> large;
  for (int i = 0; i < kLarge; ++i) {
    const std::string id = "large-" + std::to_string(i);
    auto item = picture_item(a, id, id + ".png", big);
    large.push_back(answer_of(rt, groups::sealed_request(a.device.handle(), to_b(a), std::move(item))));
  }
  ASSERT_TRUE(eventually([&] { return large_begun->load() >= 1; }, kFailLimit)) << "A's first picture's step began";

  app::image::Image dot;
  dot.width = dot.height = 16;
  dot.pixels.assign(16 * 16 * 4, 0x80);
  auto small = answer_of(rt, groups::sealed_request(c.device.handle(), to_b(c),
                                                    picture_item(c, "small", "dot.png", png_of(dot))));
  ASSERT_EQ(small.wait_for(kFailLimit), std::future_status::ready) << "C's picture waits for A's";
  EXPECT_EQ(small.get(), "ok");
  const auto stored = chat::chat_snapshot(*b.device.state, "g");
  ASSERT_EQ(stored.size(), 1u) << "only C's picture is stored while A's are held";
  EXPECT_EQ(stored[0].kind, "image");
  EXPECT_EQ(stored[0].width, std::optional<std::uint32_t>(16));

  release.release();
  for (auto& p : large) {
    ASSERT_EQ(p.wait_for(kFailLimit), std::future_status::ready);
    EXPECT_EQ(p.get(), "ok");
  }
  EXPECT_EQ(chat::chat_snapshot(*b.device.state, "g").size(), 1u + kLarge);
}

// A member at 127.0.0.2 that names other devices in its envelopes, beside
// C at 127.0.0.3; B takes pictures in turns by address.
class ForgedSenders : public ::testing::Test {
 protected:
  ForgedSenders() {
    for (ChatDevice* d : {&a, &b, &c}) {
      d->device.install_groups();
      d->device.listen();
    }
    make_shared_group("g", "Группа", {&a.device, &b.device, &c.device});
  }

  static app::transport::Timings from(const char* address) {
    app::transport::Timings t = patient();
    t.source = asio::ip::make_address(address);
    return t;
  }

  // A chat item of the device `id` with the file `name`.
  groups::InnerFrame item_of(const std::string& id, const std::string& item, const std::string& name,
                             const crypto::Bytes& file) {
    const msg::DeviceInfo device{id, "name of " + id, "linux", ""};
    msg::ChatMeta meta = item_meta(item, clock.now->load(), device, 0);
    meta.file_name = name;
    meta.file_len = file.size();
    meta.file_size = file.size();
    meta.sha256 = crypto::sha256_hex(file);
    return std::make_shared<const proto::Frame>(proto::Frame{msg::Chat{device, meta}, file});
  }

  // The item sealed under the group's key as if `id` had sealed it (any
  // member holds the key) and sent to B from A's address.
  std::future<std::string> send_as(const std::string& id, const groups::InnerFrame& item) {
    const groups::SendTarget target = to_b(a);
    auto sealed = groups::seal_group_message("g", target.key, id, *item);
    EXPECT_TRUE(sealed.has_value());
    auto sent = std::make_shared<const proto::Frame>(std::move(*sealed));
    return answer_of(rt, acked(app::transport::peer_request(target.addrs, *sent, a.device.options.transport_timings), sent));
  }

  // "ok" for an acknowledgement, else its error; the frame sent kept until
  // the answer came.
  static asio::awaitable<TextResult<proto::Frame>> acked(asio::awaitable<TextResult<proto::Frame>> request,
                                                         std::shared_ptr<const proto::Frame> keep) {
    auto answer = co_await std::move(request);
    (void)keep;
    if (answer) {
      if (const auto* ack = std::get_if<msg::Ack>(&answer->message); ack != nullptr && !ack->ok) {
        co_return Unexpected<std::string>{ack->error.value_or("refused")};
      }
    }
    co_return answer;
  }


  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock, 1, from("127.0.0.2")};
  ChatDevice b{rt, kIdB, "B", clock};
  ChatDevice c{rt, kIdC, "C", clock, 1, from("127.0.0.3")};
};

// Holds every matching attachment write on B until a permit is given, one
// write a permit, and records the order they began in.
class Permits {
 public:
  explicit Permits(app::AppState& state, std::string part) {
    app::chat::AttachmentWriter files = app::chat::attachment_writer(state);
    app::chat::set_attachment_writer(state, [files, part = std::move(part), seat = seat_](
                                                const std::filesystem::path& path, crypto::ByteView bytes) {
      const std::string name = path.filename().string();
      if (name.find(part) != std::string::npos) {
        std::unique_lock lock(seat->mu);
        seat->begun.push_back(name);
        seat->cv.notify_all();
        seat->cv.wait_for(lock, kFailLimit, [&] { return seat->permits > 0; });
        if (seat->permits > 0) --seat->permits;
      }
      return files(path, bytes);
    });
  }
  ~Permits() { give(1000); }

  void give(int n) {
    std::lock_guard lock(seat_->mu);
    seat_->permits += n;
    seat_->cv.notify_all();
  }
  // Waits until `n` writes began; their names (attachment file names end
  // in the item's file name).
  std::vector<std::string> begun(std::size_t n) {
    std::unique_lock lock(seat_->mu);
    seat_->cv.wait_for(lock, kFailLimit, [&] { return seat_->begun.size() >= n; });
    return seat_->begun;
  }

 private:
  struct Seat {
    std::mutex mu;
    std::condition_variable cv;
    int permits = 0;
    std::vector<std::string> begun;
  };
  std::shared_ptr<Seat> seat_ = std::make_shared<Seat>();
};

bool ends_with(const std::string& name, const std::string& end) {
  return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
}

TEST_F(ForgedSenders, PicturesTakeTheTurnOfTheAddressTheyCameFrom) {
  struct Case {
    std::string why;
    std::function<std::string(int)> named;  // the device id A's i-th picture names
  };
  const Case cases[] = {
      {"A's pictures name C", [](int) { return std::string(kIdC); }},
      {"A's pictures name a new made-up device each", [](int i) { return "made-up-device-" + std::to_string(i); }},
  };
  // Above the small lane's 16 MiB: worked on the large lane, one at a time.
  const crypto::Bytes big = flat_png(2100, 2100);
  // B's attachment writer is set once: one set of permits for both rounds.
  Permits permits(*b.device.state, "large-");
  std::size_t before = 0;  // writes begun in the rounds before
  int round = 0;
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.why);
    const std::string tag = "large-r" + std::to_string(round++) + "-";
    constexpr int kForged = 4;
    std::vector<std::future<std::string>> sent;
    for (int i = 0; i < kForged; ++i) {
      const std::string id = tag + "forged-" + std::to_string(i);
      sent.push_back(send_as(c_.named(i), item_of(c_.named(i), id, id + ".png", big)));
      if (i == 0) {
        ASSERT_EQ(permits.begun(before + 1).size(), before + 1) << "A's first picture's step began";
      }
    }
    // A's others wait for the place; then C's own, from its own address.
    auto& turns = b.device.app_runtime->picture_turns();
    ASSERT_TRUE(eventually([&] { return turns.waiting() == kForged - 1; }, kFailLimit));
    const std::string own = tag + "own";
    sent.push_back(answer_of(rt, groups::sealed_request(c.device.handle(), to_b(c),
                                                        item_of(kIdC, own, own + ".png", big))));
    ASSERT_TRUE(eventually([&] { return turns.waiting() == kForged; }, kFailLimit)) << "C's picture waits its turn";

    permits.give(1);
    const std::vector<std::string> order = permits.begun(before + 2);
    ASSERT_GE(order.size(), before + 2);
    EXPECT_TRUE(ends_with(order[before + 1], own + ".png"))
        << "C's picture goes next, not after A's others: " << ::testing::PrintToString(order);

    permits.give(kForged);
    for (auto& answer : sent) {
      ASSERT_EQ(answer.wait_for(kFailLimit), std::future_status::ready);
      EXPECT_EQ(answer.get(), "ok");
    }
    before += kForged + 1;
  }
}

TEST_F(ForgedSenders, EachAddressHasABoundOnItsPicturesWaiting) {
  Permits permits(*b.device.state, "held-");
  const crypto::Bytes small = png_of(app::image::Image{16, 16, crypto::Bytes(16 * 16 * 4, 0x80)});
  std::vector<std::future<std::string>> held;
  for (std::size_t i = 0; i < app::pictures::kMaxPicturesPerSender; ++i) {
    const std::string id = "held-" + std::to_string(i);
    // Under a new made-up id each: the bound is the address's.
    held.push_back(send_as("made-up-" + std::to_string(i), item_of("made-up-" + std::to_string(i), id, id + ".png", small)));
    if (i == 0) {
      ASSERT_EQ(permits.begun(1).size(), 1u);
    }
  }
  auto& turns = b.device.app_runtime->small_picture_turns();
  ASSERT_TRUE(eventually([&] { return turns.waiting() == app::pictures::kMaxPicturesPerSender - 1; }, kFailLimit));

  // One more from the same address is refused at once, its picture held by
  // nobody; another address's is taken.
  auto refused = send_as("made-up-over", item_of("made-up-over", "over", "over.png", small));
  ASSERT_EQ(refused.wait_for(kFailLimit), std::future_status::ready) << "refused at once";
  EXPECT_EQ(refused.get(), app::transport::kTooManyRequests);
  auto other = answer_of(rt, groups::sealed_request(c.device.handle(), to_b(c), item_of(kIdC, "c-pic", "c.png", small)));

  permits.give(1000);
  for (auto& answer : held) {
    ASSERT_EQ(answer.wait_for(kFailLimit), std::future_status::ready);
    EXPECT_EQ(answer.get(), "ok");
  }
  ASSERT_EQ(other.wait_for(kFailLimit), std::future_status::ready);
  EXPECT_EQ(other.get(), "ok");
  const auto stored = chat::chat_snapshot(*b.device.state, "g");
  EXPECT_EQ(stored.size(), app::pictures::kMaxPicturesPerSender + 1);
  EXPECT_TRUE(std::none_of(stored.begin(), stored.end(), [](const auto& r) { return r.id == "over"; }));
}

}  // namespace
}  // namespace qf::test
