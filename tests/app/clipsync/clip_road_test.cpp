// The whole road of a copy between two devices on loopback: noticed by A's
// clipboard thread, sealed and sent by A, opened by B's group dispatch,
// written to B's clipboard without being shared again, and kept in B's
// history as "remote". And where a copy and a greeting go once devices have
// moved: found again where discovery sees them, never sent where only a
// stranger's hello pointed.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/clipboard/clipboard.h"
#include "app/clipboard/formats.h"
#include "app/clipsync/clipsync.h"
#include "app/discovery/app_state_sink.h"
#include "app/groups/groups.h"
#include "core/crypto/aead.h"
#include "support/decoder_program.h"
#include "support/eventually.h"
#include "support/test_device.h"

namespace {

using namespace qf;
using namespace qf::app;
using namespace std::chrono_literals;
using test::TestDevice;
using test::eventually;
using test::TestRuntime;
namespace fs = std::filesystem;

using test::kIdA;
using test::kIdB;

std::vector<clipsync::HistoryEntry> history_of(TestDevice& d) { return clipsync::history_entries(*d.state); }

// B's saved addresses in A's groups.
std::vector<std::string> saved_addrs(TestDevice& a, const std::string& b_id) {
  std::vector<std::string> out;
  auto config = a.state->config.lock();
  for (const auto& group : config->groups) {
    for (const auto& member : group.members) {
      if (member.id == b_id) out.insert(out.end(), member.addrs.begin(), member.addrs.end());
    }
  }
  return out;
}

bool saved_at(TestDevice& a, const std::string& b_id, const SocketAddr& addr) {
  const auto saved = saved_addrs(a, b_id);
  return std::find(saved.begin(), saved.end(), format_socket_addr(addr)) != saved.end();
}

groups::InnerFrame greeting_of(TestDevice& d) {
  return std::make_shared<const proto::Frame>(proto::Frame{msg::Hello{d.state->me, d.port()}, {}});
}

// `from` greets `to` directly, as a round of its presence loop does: `to`
// saves where `from` proved itself.
void greet(TestRuntime& rt, TestDevice& from, TestDevice& to) {
  auto target = groups::group_send_targets(*from.state, "home").at(0);
  ASSERT_EQ(target.device_id, to.state->me.id);
  auto sent = rt.run(groups::sealed_send(from.handle(), std::move(target), greeting_of(from)));
  ASSERT_TRUE(sent.has_value()) << sent.error();
}

// The device's listener closed and opened again on another port (none of
// `taken`), as after a restart or on another network: where it proved
// itself is dead.
void move_listener(TestDevice& d, const std::vector<SocketAddr>& taken) {
  do {
    d.stop();
    d.state->listen_port = 0;
    d.listen();
  } while (std::find(taken.begin(), taken.end(), d.addr()) != taken.end());
}

// `seen` announced on the local network where it listens now, as `by`'s
// discovery hears it.
void announce(TestDevice& by, TestDevice& seen) {
  discovery::AppStateSink sink(*by.state, by.shell);
  discovery::FoundDevice found;
  found.id = seen.state->me.id;
  found.name = seen.state->me.name;
  found.platform = seen.state->me.platform;
  found.full_name = discovery::full_service_name(found.id);
  found.addrs = {{asio::ip::make_address_v4("127.0.0.1"), seen.port()}};
  sink.device_resolved(found);
}

void start_presence(TestDevice& d) {
  d.options.timings.presence_period = 50ms;
  d.app_runtime->spawn("presence", groups::presence_loop(d.handle()));
}

class ClipRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* d : {&a, &b}) {
      d->install_groups();
      d->listen();
    }
    test::make_shared_group("home", "Дом", {&a, &b});
    for (auto* d : {&a, &b}) d->start_clipboard();
  }

  // A request answered means the clipboard thread has taken its start state:
  // only what is copied after that counts as a new copy.
  void settle() {
    (void)a.clipboard_now();
    (void)b.clipboard_now();
  }

  TestRuntime rt;
  TestDevice a{rt, kIdA, "A"};
  TestDevice b{rt, kIdB, "B"};
};

TEST_F(ClipRoad, ACopiedTextArrivesOnceAndIsNotSentBack) {
  settle();
  a.board.put({{app::clipboard::ClipFormat::kText, *app::clipboard::utf8_to_utf16le_block("через группу")}});

  ASSERT_TRUE(eventually([&] { return history_of(b).size() == 1; }));
  auto entry = history_of(b)[0];
  EXPECT_EQ(entry.origin, "remote");
  EXPECT_EQ(entry.device_name, "A");
  EXPECT_EQ(entry.text, std::optional<std::string>("через группу"));
  auto now = b.clipboard_now();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(std::get<app::clipboard::ClipText>(*now).text, "через группу");

  // No echo: A keeps only its own local entry and B records no copy of its
  // own (which it would then share). B's clipboard thread has looked at the
  // written clip, and a send it started would have ended; A's has made its
  // entry (after starting the send).
  ASSERT_TRUE(b.clipboard_checked());
  ASSERT_TRUE(a.clipboard_checked());
  ASSERT_TRUE(eventually([&] { return b.app_runtime->task_count() == 0; }));
  auto on_a = history_of(a);
  ASSERT_EQ(on_a.size(), 1u);
  EXPECT_EQ(on_a[0].origin, "local");
  EXPECT_EQ(on_a[0].id, entry.id) << "B keeps the clip under the id A gave it";
  EXPECT_EQ(history_of(b).size(), 1u);
}

// Another program's bitmap on this computer's clipboard is decoded by the
// picture decoder, never in the device's process: it leaves as a PNG of its
// pixels, its local entry's thumbnail follows; with no decoder that starts
// it is not taken at all.
TEST_F(ClipRoad, ACopiedBitmapIsDecodedByThePictureDecoder) {
  settle();
  app::image::Image pic{3, 2, crypto::Bytes(24, 0)};
  for (std::size_t i = 0; i < pic.pixels.size(); ++i) pic.pixels[i] = static_cast<std::uint8_t>(40 * i + 7) | 1;
  for (std::size_t i = 3; i < pic.pixels.size(); i += 4) pic.pixels[i] = 255;
  const crypto::Bytes dib = *app::image::encode_dibv5(pic);

  a.options.picture_decoder = (a.folder / "no-decoder-here").string();
  a.board.put({{app::clipboard::ClipFormat::kDibV5, dib}});
  ASSERT_TRUE(a.clipboard_checked());
  EXPECT_TRUE(history_of(a).empty()) << "nothing decoded it here";

  a.options.picture_decoder = test::built_decoder_program();
  a.board.put({{app::clipboard::ClipFormat::kDibV5, dib}});
  ASSERT_TRUE(eventually([&] { return history_of(b).size() == 1; }));
  auto now = b.clipboard_now();
  ASSERT_TRUE(now.has_value());
  const auto& png = std::get<app::clipboard::ClipPicture>(*now);
  EXPECT_EQ(test::clip_summary(*now), test::clip_summary(app::clipboard::ClipContent{app::clipboard::ClipPicture{
                                    *app::image::encode_png(pic), 3, 2}}));
  EXPECT_EQ(png.width, 3u);
  ASSERT_TRUE(eventually([&] {
    const auto on_a = history_of(a);
    return on_a.size() == 1 && on_a[0].thumb.has_value();
  })) << "the local entry's thumbnail follows";
}

TEST_F(ClipRoad, CopiedFilesAreSavedOnTheReceiver) {
  test::TempFolder source;
  const fs::path first = source.path() / "a.txt";
  const fs::path second = source.path() / "sub" / "a.txt";
  fs::create_directories(second.parent_path());
  test::write_file(first, "first file");
  test::write_file(second, "second");
  settle();
  a.board.put({{app::clipboard::ClipFormat::kFileList, app::clipboard::build_drop_files({first.string(), second.string()})}});

  ASSERT_TRUE(eventually([&] { return history_of(b).size() == 1; }));
  const auto entry = history_of(b)[0];
  EXPECT_EQ(entry.kind, "files");
  EXPECT_EQ(entry.origin, "remote");
  const fs::path folder = b.state->data_dir / "clipfiles" / entry.id;
  EXPECT_EQ(test::read_file(folder / "a.txt"), "first file");
  EXPECT_EQ(test::read_file(folder / "2 a.txt"), "second");
  auto now = b.clipboard_now();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(std::get<app::clipboard::ClipFileList>(*now).paths, (std::vector<fs::path>{folder / "a.txt", folder / "2 a.txt"}));

  ASSERT_TRUE(b.clipboard_checked());
  ASSERT_TRUE(a.clipboard_checked());
  ASSERT_TRUE(eventually([&] { return b.app_runtime->task_count() == 0; }));
  EXPECT_EQ(history_of(b).size(), 1u);
  EXPECT_EQ(history_of(a).size(), 1u) << "the received files are not shared back";
}

TEST_F(ClipRoad, SyncOffOnTheReceiverShowsInTheSendersPeerEntry) {
  b.state->sync_enabled = false;
  groups::seed_peers_from_groups(*a.state);
  settle();
  a.board.put({{app::clipboard::ClipFormat::kText, *app::clipboard::utf8_to_utf16le_block("not now")}});
  ASSERT_TRUE(eventually([&] {
    auto peers = a.state->peers.lock();
    auto it = peers->find(kIdB);
    return it != peers->end() && it->second.last_ok == std::optional<bool>(false);
  }));
  auto peers = a.state->peers.lock();
  EXPECT_EQ((*peers)[kIdB].last_error, std::optional<std::string>("синхронизация выключена на получателе"));
  EXPECT_TRUE(history_of(b).empty());
}

// Two devices that both moved (each listens on another port now, as after
// new leases or a restart, and each was told its network changed) hold
// only dead addresses of each other where each proved itself. Their
// greetings go where discovery sees the other as well, each proves itself
// there again, and a copy crosses.
TEST_F(ClipRoad, DevicesThatBothMovedFindEachOtherAgain) {
  greet(rt, a, b);
  greet(rt, b, a);
  const std::vector<SocketAddr> before{a.addr(), b.addr()};
  for (auto* d : {&a, &b}) move_listener(*d, before);
  for (auto* d : {&a, &b}) groups::network_changed(*d->state);
  announce(a, b);
  announce(b, a);
  for (auto* d : {&a, &b}) start_presence(*d);

  ASSERT_TRUE(eventually([&] { return saved_at(a, kIdB, b.addr()) && saved_at(b, kIdA, a.addr()); }))
      << "each greeted the other where it listens now";
  settle();
  a.board.put({{app::clipboard::ClipFormat::kText, *app::clipboard::utf8_to_utf16le_block("после переезда")}});
  ASSERT_TRUE(eventually([&] { return history_of(b).size() == 1; }));
  EXPECT_EQ(history_of(b)[0].text, std::optional<std::string>("после переезда"));
}

// What A sealed to B that reached `at`, opened with the group's key: each
// request there must be one of A's envelopes.
std::vector<msg::Message> opened_at(const test::RawPeer& at, const crypto::Key32& key) {
  std::vector<msg::Message> out;
  for (const proto::Frame& request : at.requests()) {
    const auto* sealed = std::get_if<msg::Sealed>(&request.message);
    EXPECT_NE(sealed, nullptr) << "sealed, or nothing";
    if (sealed == nullptr) continue;
    auto plain = crypto::aead_open(key, crypto::sealed_aad(sealed->group, sealed->from), request.payload);
    EXPECT_TRUE(plain.has_value());
    if (!plain) continue;
    auto inner = proto::decode_frame(*plain);
    EXPECT_TRUE(inner.has_value());
    if (inner) out.push_back(inner->message);
  }
  return out;
}

template <class Kind>
std::size_t count_of(const std::vector<msg::Message>& messages) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                [](const msg::Message& m) { return std::holds_alternative<Kind>(m); }));
}

// B is away: where it proved itself now takes requests and closes them
// unanswered, and a stranger says hello under B's id naming a listener of
// its own that acknowledges everything. While B has proved itself since A
// started and since A's network last changed (whether or not it changed
// before), nothing sealed goes to that listener; a B to be found again gets A's greetings there, only them (A's
// copy never), and their acks bring B no closer to online.
TEST(FindingAgain, OnlyGreetingsGoWhereOnlyAHelloPointedAndOnlyToAMemberToBeFoundAgain) {
  struct Case {
    const char* why;
    bool a_moves_first;
    bool b_greets;
    bool a_moves_then;
    bool greeted_there;
  };
  const Case cases[] = {
      {"B proved itself since A started, and A stayed where it was", false, true, false, false},
      {"B proved itself since A's network last changed", true, true, false, false},
      {"A's network changed since B proved itself", false, true, true, true},
      {"B has not proved itself since A started", false, false, false, true},
  };
  // Rounds of A's presence loop after the copy that are awaited: by then
  // every road of the copy, and of the greetings, was taken.
  constexpr std::size_t kRounds = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestRuntime rt;
    test::TestClock wall;  // A's
    TestDevice a{rt, kIdA, "A", test::short_timings(), wall.clock()};
    TestDevice b{rt, kIdB, "B"};
    for (auto* d : {&a, &b}) {
      d->install_groups();
      d->listen();
    }
    const crypto::Key32 key = *groups::decode_group_key(test::make_shared_group("home", "Дом", {&a, &b}).key);
    a.start_clipboard();
    if (c.a_moves_first) groups::network_changed(*a.state);
    if (c.b_greets) greet(rt, b, a);
    b.stop();
    wall.advance(60'000);  // B's own greeting no longer shows it online
    ASSERT_FALSE(peer_is_online(*a.state, kIdB));

    test::RawPeer proved(rt, test::RawPeer::Mode::kReadAndClose);
    {
      auto config = a.state->config.lock();
      storage::find_group(*config, "home")->members.at(1).addrs = {format_socket_addr(proved.addr())};
    }
    if (c.a_moves_then) groups::network_changed(*a.state);
    test::RawPeer stranger(rt, test::RawPeer::Mode::kAnswer, test::frame_bytes({msg::Ack{true, std::nullopt}, {}}));
    const proto::Frame hello{msg::Hello{b.state->me, stranger.port()}, {}};
    auto answered = rt.run(transport::peer_request({a.addr()}, hello, test::short_timings()));
    ASSERT_TRUE(answered.has_value()) << answered.error();

    start_presence(a);
    (void)a.clipboard_now();
    a.board.put({{app::clipboard::ClipFormat::kText, *app::clipboard::utf8_to_utf16le_block("пока B нет")}});
    std::size_t greetings_then = 0;
    ASSERT_TRUE(eventually([&] {
      const auto there = opened_at(proved, key);
      greetings_then = count_of<msg::Hello>(there);
      return count_of<msg::Clip>(there) == 1;
    })) << "A's copy tried where B proved itself";
    ASSERT_TRUE(eventually([&] { return count_of<msg::Hello>(opened_at(proved, key)) >= greetings_then + kRounds; }));
    if (c.greeted_there) {
      ASSERT_TRUE(eventually([&] { return count_of<msg::Hello>(opened_at(stranger, key)) >= kRounds; }));
      const auto there = opened_at(stranger, key);
      EXPECT_EQ(count_of<msg::Hello>(there), there.size()) << "greetings only";
      EXPECT_EQ(count_of<msg::Clip>(there), 0u);
    } else {
      EXPECT_EQ(stranger.accepted(), 0);
    }
    EXPECT_FALSE(peer_is_online(*a.state, kIdB)) << "acks show nothing of B";
  }
}

}  // namespace
