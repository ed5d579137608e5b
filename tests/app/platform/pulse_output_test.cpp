#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform/pulse_output.h"
#include "support/eventually.h"
#include "support/files.h"

namespace qf::app::platform {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::TempFolder;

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

TEST(PulseOutput, NoServerMeansNoStreamAndNoHang) {
  TempFolder dir;
  SilentServer silent(dir / "silent");
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* why;
    std::string server;
    int rate;
    int channels;
  };
  const Case cases[] = {
      {"no socket at the address", "unix:" + (dir / "missing").string(), 44'100, 1},
      {"a server that never answers", "unix:" + (dir / "silent").string(), 44'100, 1},
      {"a format no output takes", "unix:" + (dir / "silent").string(), 44'100, 0},
      {"no rate", "unix:" + (dir / "silent").string(), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto start = Steady::now();
    EXPECT_EQ(PulseOutput::open(PulseOptions{c.server, 300ms, 300ms}, c.rate, c.channels), nullptr);
    EXPECT_LT(Steady::now() - start, 10s) << "the connect attempt must be bounded";
  }
}

// A private sound server with one null output, started when the machine has
// the server installed: it plays in real time into nothing, which is enough
// to see writes accepted and a drain that waits for the sound.
class PrivateServer : public ::testing::Test {
 protected:
  static constexpr const char* kBinary = "/usr/bin/pulseaudio";

  void SetUp() override {
    if (::access(kBinary, X_OK) != 0) GTEST_SKIP() << "no sound server installed here";
    socket_ = dir_ / "native";
    const std::string home = "HOME=" + dir_.path().string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir_.path().string();
    const std::string config = "XDG_CONFIG_HOME=" + dir_.path().string();
    const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string();
    std::vector<std::string> args = {kBinary, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
                                     "-L", "module-null-sink sink_name=quiet", "-L", protocol};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = {home, runtime, config, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, kBinary, nullptr, nullptr, argv.data(), envp.data()), 0);
    // The socket file appears when the server binds it, a moment before it
    // listens: a connect in between is refused. Ready is when one succeeds.
    ASSERT_TRUE(test::eventually([&] { return accepts(socket_); })) << "the server did not come up";
  }

  static bool accepts(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  void TearDown() override { stop_server(); }

  void stop_server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::unique_ptr<PulseOutput> open(int rate, int channels, std::chrono::milliseconds stall = 3s) {
    return PulseOutput::open(PulseOptions{"unix:" + socket_.string(), 2s, stall}, rate, channels);
  }

  TempFolder dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

TEST_F(PrivateServer, PlaysAndDrainWaitsForTheSound) {
  struct Case {
    const char* why;
    int rate;
    int channels;
    std::size_t frames;
  };
  const Case cases[] = {
      {"mono 44.1 kHz, the built-in sounds", 44'100, 1, 8'820},  // 0.2 s
      {"stereo 22.05 kHz, a custom file", 22'050, 2, 4'410},  // 0.2 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A drain that missed the end of the sound would wait out its stall
    // bound: ten minutes, far past the bound below.
    auto stream = open(c.rate, c.channels, 10min);
    ASSERT_NE(stream, nullptr);
    const std::vector<float> samples(c.frames * static_cast<std::size_t>(c.channels), 0.1f);
    const auto start = Steady::now();
    EXPECT_TRUE(stream->write(samples));
    stream->drain();
    const auto took = Steady::now() - start;
    EXPECT_GE(took, 150ms) << "drain returned before the sound could have played";
    EXPECT_LT(took, 60s) << "drain missed the end of the sound";
  }
}

TEST_F(PrivateServer, ServerDyingMidSoundEndsTheWriteNotTheThread) {
  auto stream = open(44'100, 1);
  ASSERT_NE(stream, nullptr);
  stop_server();
  const std::vector<float> ten_seconds(441'000, 0.1f);
  const auto start = Steady::now();
  EXPECT_FALSE(stream->write(ten_seconds));
  stream->drain();
  EXPECT_LT(Steady::now() - start, 10s);
}

}  // namespace
}  // namespace qf::app::platform
