// Copies of pictures wait for their picture's turn holding no thread: four
// copies of history pictures waiting behind a member's flood of pictures
// leave the blocking pool to a text clip that arrives meanwhile, which is
// placed at once; the copies are done once the flood is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/clipsync/clip_delivery.h"
#include "app/clipsync/clipsync.h"
#include "app/clipsync/history_commands.h"
#include "app/groups/groups.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "support/eventually.h"
#include "support/image_bytes.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
namespace groups = app::groups;

// Bounds a failure only.
constexpr auto kFailBound = 60s;

// Turns the copy's result into plain text, "ok" or the error's own words, so a copy gives a
// std::future<std::string> just as send() does and both are checked in the same way. The awaitable
// is taken by value and so lives as long as this coroutine does.
asio::awaitable<std::string> copy_outcome(asio::awaitable<Result<void, std::string>> copy) {
  auto done = co_await std::move(copy);
  co_return done ? std::string("ok") : done.error();
}

// The runtime is declared before the devices that are built on it, so it is constructed first and
// destroyed last. Keep that order when adding members.
class CopyWait : public ::testing::Test {
 protected:
  CopyWait() {
    std::filesystem::create_directories(b.folder / "chat" / "files");
    app::chat::install(b.handle());
    for (TestDevice* d : {&a, &b}) {
      d->install_groups();
      d->listen();
    }
    make_shared_group("g", "Группа", {&a, &b});
    // Only B gets a running clipboard: A merely sends, and nothing here reads A's clipboard.
    b.start_clipboard();
  }

  // Finds B among the targets A has for the group, by device id. A missing B throws, which ends
  // the test at once instead of sending to nobody.
  groups::SendTarget to_b() {
    for (auto& target : groups::group_send_targets(*a.state, "g")) {
      if (target.device_id == kIdB) return target;
    }
    throw std::runtime_error("no target B");
  }

  // Returns without waiting for B's answer, so several requests can be outstanding together. An
  // exception inside the request comes out of the future's get(), while one from to_b() is thrown
  // right here.
  std::future<std::string> send(groups::InnerFrame frame) {
    return asio::co_spawn(rt.io(), request_outcome(groups::sealed_request(a.handle(), to_b(), std::move(frame))),
                          asio::use_future);
  }

  // Both lengths and the hash are computed from the same bytes that travel as the body, so the
  // description matches the file. The id also names the file: "flood-0" becomes "flood-0.png",
  // which is what the writer in the test looks for.
  groups::InnerFrame picture(const std::string& id, const crypto::Bytes& file) {
    msg::ChatMeta meta;
    meta.id = id;
    meta.created_at = 1'700'000'000'000;
    meta.device_id = a.state->me.id;
    meta.device_name = a.state->me.name;
    meta.file_name = id + ".png";
    meta.file_len = file.size();
    meta.file_size = file.size();
    meta.sha256 = crypto::sha256_hex(file);
    return std::make_shared<const proto::Frame>(proto::Frame{msg::Chat{a.state->me, meta}, file});
  }

  groups::InnerFrame text_clip(const std::string& text) {
    return std::make_shared<const proto::Frame>(local_text_clip(a.state->me, text));
  }

  TestRuntime rt;
  // A's requests stay unanswered for as long as B is held, so its timings are built from the
  // failure bound and not from the short ones B uses.
  TestDevice a{rt, kIdA, "A", patient_timings(kFailBound)};
  // The product's four blocking threads.
  TestDevice b{rt, kIdB, "B", short_timings(), system_clock(), 4};
};

// The number of copies equals B's number of blocking threads: if each copy kept a thread while
// waiting, none would be left for the text.
TEST_F(CopyWait, FourCopiesBehindAFloodLeaveThePoolToATextClip) {
  // B holds the step of every flood picture until released.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int begun = 0;
  };
  // Shared, because the writer installed in B's state outlives this test body, which may also
  // return early on a failed assertion.
  auto hold = std::make_shared<Hold>();
  app::chat::AttachmentWriter files = app::chat::attachment_writer(*b.state);
  app::chat::set_attachment_writer(*b.state, [files, hold](const std::filesystem::path& path, crypto::ByteView bytes) {
    if (path.filename().string().find("flood") != std::string::npos) {
      std::unique_lock lock(hold->mu);
      ++hold->begun;
      hold->cv.notify_all();
      // The wait is bounded so that a test that fails before release() does not block this thread
      // for good. The flag stays true once set, so flood pictures written after the release pass
      // straight through.
      hold->cv.wait_for(lock, kFailBound, [&] { return hold->released; });
    }
    // The hold's lock is already given up here, and the real writer still stores the file, so the
    // flood can end with "ok".
    return files(path, bytes);
  });
  auto release = [&] {
    std::lock_guard lock(hold->mu);
    hold->released = true;
    hold->cv.notify_all();
  };

  const crypto::Bytes small = png_of(app::image::Image{16, 16, crypto::Bytes(16 * 16 * 4, 0x80)});
  constexpr int kFlood = 3;
  std::vector<std::future<std::string>> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(send(picture("flood-" + std::to_string(i), small)));
  auto& turns = b.app_runtime->small_picture_turns();
  // Of three pictures one has the turn and two wait, so any copy started from here on has to
  // queue.
  ASSERT_TRUE(eventually([&] { return turns.held() == 1 && turns.waiting() == kFlood - 1; }, kFailBound))
      << "the flood holds B's small picture lane";

  // Four copies of B's own history pictures wait for their turn.
  constexpr int kCopies = 4;
  std::vector<std::future<std::string>> copies;
  for (int i = 0; i < kCopies; ++i) {
    const std::string id = "own-" + std::to_string(i);
    app::clipsync::add_to_history(*b.state, b.shell, id,
                                  app::clipboard::ClipPicture{png_of(app::image::Image{2, 2, crypto::Bytes(16, 0x10)}), 2, 2},
                                  "local", "B");
    copies.push_back(asio::co_spawn(b.app_runtime->io(), copy_outcome(app::clipsync::copy_history_item(b.handle(), id)),
                                    asio::use_future));
  }
  // Two flood pictures plus four copies make at least six waiting. Without this check the text
  // could arrive before the copies were in the way.
  ASSERT_TRUE(eventually([&] { return turns.waiting() >= kFlood - 1 + kCopies; }, kFailBound))
      << "the copies wait for their turn";

  // A text clip arrives: placed while the flood and the copies wait.
  auto text = send(text_clip("a text meanwhile"));
  // Checked before get(), which would otherwise wait with no bound.
  ASSERT_EQ(text.wait_for(kFailBound), std::future_status::ready) << "the text clip waited for the copies";
  EXPECT_EQ(text.get(), "ok");
  EXPECT_EQ(clip_summary(b.clipboard_now()), "text:a text meanwhile");
  {
    // Only release() sets the flag, and it is called further down, so the text was placed with the
    // flood still unreleased.
    std::lock_guard lock(hold->mu);
    EXPECT_FALSE(hold->released);
  }

  release();
  for (auto& answer : flood) {
    ASSERT_EQ(answer.wait_for(kFailBound), std::future_status::ready);
    EXPECT_EQ(answer.get(), "ok");
  }
  for (auto& copy : copies) {
    ASSERT_EQ(copy.wait_for(kFailBound), std::future_status::ready);
    EXPECT_EQ(copy.get(), "ok");
  }
}

}  // namespace
}  // namespace qf::test
