// Two devices in one process each hear a received clip on their own output:
// no player, sink or event gap is shared between them, and no sound reaches
// a sound server.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "app/clipboard/clipboard.h"
#include "app/clipboard/formats.h"
#include "app/sounds/sound_commands.h"
#include "support/capturing_sink.h"
#include "support/eventually.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

const char* const kIdA = "a0000000-0000-4000-8000-00000000000a";
const char* const kIdB = "b0000000-0000-4000-8000-00000000000b";

// A sound server address for the whole process (PULSE_SERVER, which the
// desktop's sound server client reads first) that only listens: a client
// that connects shows as a pending connection. Restores the variable after.
class SoundServerTrap {
 public:
  SoundServerTrap() : acceptor_(io_) {
    const std::string path = (folder_.path() / "native").string();
    acceptor_.open();
    acceptor_.bind(asio::local::stream_protocol::endpoint(path));
    acceptor_.listen();
    acceptor_.non_blocking(true);
    if (const char* old = ::getenv("PULSE_SERVER")) saved_ = old;
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  }
  ~SoundServerTrap() {
    if (saved_) {
      ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  // True when some client has connected since the start.
  bool reached() {
    asio::local::stream_protocol::socket peer(io_);
    std::error_code ec;
    acceptor_.accept(peer, ec);
    return !ec;
  }

 private:
  TempFolder folder_;
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::optional<std::string> saved_;
};

struct Heard {
  TestDevice* device;
  std::shared_ptr<Capture> capture;
};

TEST(ClipSounds, EachDeviceHearsItsOwnClipOnItsOwnOutput) {
  SoundServerTrap trap;  // before any thread starts: the environment is changed once, here
  TestRuntime rt;
  // One clock for both: a gap shared between the devices would silence the
  // second sound of the same instant.
  TestClock clock;
  TestDevice a{rt, kIdA, "A", short_timings(), clock.clock()};
  TestDevice b{rt, kIdB, "B", short_timings(), clock.clock()};
  const Heard heard[] = {{&a, std::make_shared<Capture>()}, {&b, std::make_shared<Capture>()}};
  for (const Heard& h : heard) {
    {
      auto config = h.device->state->config.lock();
      config->sounds.enabled = true;
      config->sounds.clipboard = true;
    }
    app::sounds::device_sounds(*h.device->state).set_sink_factory([capture = h.capture] {
      return std::make_unique<CapturingSink>(capture);
    });
    h.device->install_groups();
    h.device->listen();
  }
  make_shared_group("home", "Дом", {&a, &b});
  for (const Heard& h : heard) h.device->start_clipboard();
  // An answered read means the clipboard thread has taken its start state,
  // so the copies below are new copies.
  (void)a.clipboard_now();
  (void)b.clipboard_now();

  a.board.put({{app::clipboard::ClipFormat::kText, *app::clipboard::utf8_to_utf16le_block("от A")}});
  b.board.put({{app::clipboard::ClipFormat::kText, *app::clipboard::utf8_to_utf16le_block("от B")}});

  for (const Heard& h : heard) {
    SCOPED_TRACE(h.device->state->me.name);
    ASSERT_TRUE(eventually([&] {
      auto streams = h.capture->snapshot();
      return !streams.empty() && streams[0].drained;
    }));
    auto& player = app::sounds::device_sounds(*h.device->state).player(h.device->state->clock);
    ASSERT_TRUE(player.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(player.last_sound_ms(), clock.now->load());
  }
  for (const Heard& h : heard) {
    SCOPED_TRACE(h.device->state->me.name);
    const auto streams = h.capture->snapshot();
    ASSERT_EQ(streams.size(), 1u) << "one received clip, one sound, on this device's output only";
    EXPECT_FALSE(streams[0].samples.empty());
    std::lock_guard lock(h.capture->mu);
    EXPECT_EQ(h.capture->opens, 1);
  }
  EXPECT_NE(&app::sounds::device_sounds(*a.state), &app::sounds::device_sounds(*b.state));
  EXPECT_FALSE(trap.reached()) << "a sound went to the desktop's sound server";
}

}  // namespace
}  // namespace qf::test
