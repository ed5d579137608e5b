#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "app/sounds/sounds.h"
#include "sound_fixtures.h"

namespace qf::sounds {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::TempDir;

// A sound server socket that accepts connections (the kernel completes them
// from the backlog) and never says a word.
class SilentServer {
 public:
  explicit SilentServer(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(PulseSink, NoServerMeansNoStreamAndNoHang) {
  TempDir dir;
  SilentServer silent(dir / "silent");
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* why;
    std::string server;
    AudioFormat format;
  };
  const Case cases[] = {
      {"no socket at the address", "unix:" + (dir / "missing").string(), {}},
      {"a server that never answers", "unix:" + (dir / "silent").string(), {}},
      {"a format no output takes", "unix:" + (dir / "silent").string(), {44'100, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto sink = make_pulse_sink(PulseOptions{c.server, 300ms, 300ms});
    const auto start = Steady::now();
    EXPECT_EQ(sink->open(c.format), nullptr);
    EXPECT_LT(Steady::now() - start, 2s) << "the connect attempt must be bounded";
  }
}

TEST(PulseSink, SoundsWithoutAServerStaySilentAndShutDownPromptly) {
  TempDir dir;
  CustomSoundSlot slot;
  const auto start = Steady::now();
  {
    Sounds sounds(make_pulse_sink(PulseOptions{"unix:" + (dir / "missing").string(), 300ms, 300ms}),
                  [] { return UnixMillis{100'000}; }, slot);
    sounds.play_event_sound(SoundChoice{}, SoundEvent::kMessage);
    sounds.play_named_sound("ring", 70);
    EXPECT_TRUE(sounds.wait_idle(5s));
    EXPECT_EQ(sounds.last_sound_ms(), 100'000u) << "a failed sound still counts for the gap";
  }
  EXPECT_LT(Steady::now() - start, 3s);
}

}  // namespace
}  // namespace qf::sounds
