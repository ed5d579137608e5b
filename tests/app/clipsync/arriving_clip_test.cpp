// A large file clip reaching a device over a direct connection is opened
// while it arrives: its files are written to temporary files as the pieces
// come, and appear under their names only once the envelope's tag and the
// clip's checksum hold. One byte altered anywhere leaves no file behind,
// also when the fault shows only at the end, after earlier pieces were
// already written.
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "app/clipsync/clipsync.h"
#include "app/clipsync/incoming_clip.h"
#include "app/groups/groups.h"
#include "core/crypto/aead.h"
#include "core/crypto/sha256.h"
#include "support/eventually.h"
#include "support/test_device.h"

namespace {

using namespace qf;
using namespace qf::app;
using namespace std::chrono_literals;
using test::TestDevice;
using test::TestRuntime;
namespace fs = std::filesystem;

// The first file spans many pieces; the second starts inside one.
constexpr std::size_t kFirst = (3u << 20) + 5;
constexpr std::size_t kSecond = (2u << 20) + 3;
// What the sender holds back until B shows written pieces: less than one
// piece, so every piece before it has been opened and handed on.
constexpr std::size_t kHeldBack = 100u << 10;

// B waits long for the held-back bytes: its read deadline bounds a failure
// of this test, never its success.
transport::Timings patient() {
  transport::Timings t = test::short_timings();
  t.inbound_read = 60s;
  return t;
}

std::vector<fs::path> entries_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

// Bytes in the temporary files of clips still arriving.
std::uintmax_t arriving_bytes(const fs::path& clipfiles) {
  std::uintmax_t n = 0;
  for (const auto& p : entries_in(clipfiles)) {
    std::error_code ec;
    if (p.filename().string().rfind(clipsync::kArrivingFilePrefix, 0) == 0) n += fs::file_size(p, ec);
  }
  return n;
}

class ArrivingClip : public ::testing::Test {
 protected:
  void SetUp() override {
    b.install_groups();
    b.listen();
    const auto group = test::make_shared_group("home", "Дом", {&a, &b});
    key = *groups::decode_group_key(group.key);
    b.start_clipboard();
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(i * 13 + 5);
  }

  fs::path clipfiles() const { return clipsync::clip_files_dir(*b.state); }

  // A's file clip of the two files as its inner frame, with `checksum`
  // (the payload's own when empty).
  proto::Frame inner_clip(const std::string& id, std::string checksum = {}) const {
    crypto::Bytes payload(first);
    payload.insert(payload.end(), second.begin(), second.end());
    msg::Clip clip{a.state->me, {}};
    clip.meta.id = id;
    clip.meta.kind = msg::ClipKind::kFiles;
    clip.meta.files = {{"one.bin", kFirst}, {"two.bin", kSecond}};
    clip.meta.sha256 = checksum.empty() ? crypto::sha256_hex(payload) : checksum;
    return proto::Frame{std::move(clip), std::move(payload)};
  }

  // The whole request as the wire carries it.
  crypto::Bytes wire_of(const proto::Frame& inner) const {
    return *proto::encode_frame(*groups::seal_group_message("home", key, a.state->me.id, inner));
  }

  // Writes `wire` to B, all but its last kHeldBack bytes first; with
  // `pieces_written`, the rest only once B shows written pieces in
  // temporary files. B's answer.
  proto::Frame send_to_b(const crypto::Bytes& wire, bool pieces_written = true) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({test::kLoopback, b.port()});
    asio::write(socket, asio::buffer(wire.data(), wire.size() - kHeldBack));
    if (pieces_written) {
      EXPECT_TRUE(test::eventually([&] { return arriving_bytes(clipfiles()) > 0; }, 30s))
          << "no piece was written before the end arrived";
    }
    asio::write(socket, asio::buffer(wire.data() + wire.size() - kHeldBack, kHeldBack));
    crypto::Bytes answer;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);  // to the end: B closes after its answer
    auto frame = proto::decode_frame(answer);
    EXPECT_TRUE(frame.has_value()) << ec.message();
    return frame ? *frame : proto::Frame{};
  }

  // Holds every thread of `device`'s blocking pool with a job that ends only
  // at release() (or with the test), as a clipboard write that hangs would.
  class HeldPool {
   public:
    HeldPool(TestDevice& device, unsigned threads) {
      for (unsigned i = 0; i < threads; ++i) {
        asio::post(device.app_runtime->blocking(), [started = started_, released = released_] {
          ++*started;
          released.wait();
        });
      }
      EXPECT_TRUE(test::eventually([&] { return started_->load() == static_cast<int>(threads); }))
          << "the pool's threads were not all held";
    }
    HeldPool(const HeldPool&) = delete;
    HeldPool& operator=(const HeldPool&) = delete;
    ~HeldPool() { release(); }
    void release() {
      if (!given_.exchange(true)) release_.set_value();
    }

   private:
    std::shared_ptr<std::atomic<int>> started_ = std::make_shared<std::atomic<int>>(0);
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> given_{false};
  };

  TestRuntime rt;
  TestDevice a{rt, test::kIdA, "A"};
  TestDevice b{rt, test::kIdB, "B", patient()};
  crypto::Key32 key{};
  crypto::Bytes first = crypto::Bytes(kFirst);
  crypto::Bytes second = crypto::Bytes(kSecond);
};

TEST_F(ArrivingClip, AlteredAnywhereLeavesNoFileBehind) {
  const proto::Frame clean = inner_clip("9d3e5f00-0000-4000-8000-0000000000f1");
  const crypto::Bytes intact = wire_of(clean);
  const std::size_t inner_head = proto::encode_frame(proto::Frame{clean.message, {}})->size();
  // Where the sealed payload starts in the request, and its parts' offsets.
  const std::size_t sealed = intact.size() - (crypto::kSealOverhead + inner_head + kFirst + kSecond);
  const std::size_t files = sealed + crypto::kSealNonceBytes + inner_head;
  const std::size_t tag = intact.size() - crypto::kSealTagBytes;

  struct Case {
    const char* why;
    std::size_t at;  // the byte flipped; 0 for none
    crypto::Bytes wire;
    std::string error;
    // Whether pieces reach temporary files before the fault shows: not when
    // the inner head itself no longer reads as a file clip.
    bool pieces_written = true;
  };
  const std::string not_opened = std::string(groups::kCannotDecrypt);
  const std::vector<Case> cases = {
      {"the nonce", sealed, {}, not_opened, false},
      {"the inner head", sealed + crypto::kSealNonceBytes, {}, not_opened, false},
      {"the last byte before the files", files - 1, {}, not_opened, false},
      {"the first byte of the first file", files, {}, not_opened},
      {"inside the first file", files + kFirst / 2, {}, not_opened},
      {"the last byte of the first file", files + kFirst - 1, {}, not_opened},
      {"the first byte of the second file", files + kFirst, {}, not_opened},
      {"the last byte of the second file, in the last piece", tag - 1, {}, not_opened},
      {"the first byte of the tag", tag, {}, not_opened},
      {"the last byte of the tag", intact.size() - 1, {}, not_opened},
      {"sealed whole, but the checksum is another payload's", 0,
       wire_of(inner_clip("9d3e5f00-0000-4000-8000-0000000000f2", crypto::sha256_hex(first))),
       "bad inner frame: payload checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Sealed anew for each row, as a sender seals each exchange: an
    // altered envelope whose head opened leaves its nonce spent.
    crypto::Bytes wire = c.wire.empty() ? wire_of(clean) : c.wire;
    ASSERT_EQ(wire.size(), c.wire.empty() ? intact.size() : c.wire.size());
    if (c.at != 0) wire[c.at] ^= 0x01;
    EXPECT_EQ(send_to_b(wire, c.pieces_written), (proto::Frame{msg::Ack{false, c.error}, {}}));
    EXPECT_EQ(entries_in(clipfiles()), std::vector<fs::path>{}) << "no file, temporary or final, is left";
    EXPECT_TRUE(clipsync::history_entries(*b.state).empty());
  }

  // The same bytes unaltered: both files under their names, nothing else.
  EXPECT_EQ(send_to_b(intact), (proto::Frame{msg::Ack{true, std::nullopt}, {}}));
  const fs::path folder = clipfiles() / "9d3e5f00-0000-4000-8000-0000000000f1";
  EXPECT_EQ(entries_in(clipfiles()), std::vector<fs::path>{folder});
  EXPECT_TRUE(test::read_file(folder / "one.bin") == std::string(first.begin(), first.end()));
  EXPECT_TRUE(test::read_file(folder / "two.bin") == std::string(second.begin(), second.end()));
  ASSERT_EQ(clipsync::history_entries(*b.state).size(), 1u);
  auto now = b.clipboard_now();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(std::get<clipboard::ClipFileList>(*now).paths,
            (std::vector<fs::path>{folder / "one.bin", folder / "two.bin"}));
}

// Every thread of B's blocking pool is held by a long job: the pieces of a
// large clip still go to their temporary files as they arrive, so the clip
// is whole on B's disk while the jobs still run, and is taken once they end.
TEST_F(ArrivingClip, PiecesArriveWhileEveryBlockingThreadIsHeld) {
  HeldPool held(b, 1);
  const crypto::Bytes wire = wire_of(inner_clip("9d3e5f00-0000-4000-8000-0000000000f3"));
  auto answer = std::async(std::launch::async, [&] { return send_to_b(wire, false); });
  // Bounds a failure only; B's read deadline lies beyond it.
  EXPECT_TRUE(test::eventually([&] { return arriving_bytes(clipfiles()) == kFirst + kSecond; }, 30s))
      << "the pieces waited for the blocking pool";
  held.release();
  EXPECT_EQ(answer.get(), (proto::Frame{msg::Ack{true, std::nullopt}, {}}));
  const fs::path folder = clipfiles() / "9d3e5f00-0000-4000-8000-0000000000f3";
  EXPECT_TRUE(test::read_file(folder / "one.bin") == std::string(first.begin(), first.end()));
  EXPECT_TRUE(test::read_file(folder / "two.bin") == std::string(second.begin(), second.end()));
}

}  // namespace
