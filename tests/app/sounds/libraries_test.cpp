#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/platform/pulse_output.h"
#include "app/sounds/sound_file.h"

namespace qf::app::sounds {
namespace {

// The decoder and the sound server's client are opened at the first sound,
// not linked: a function name a library lacks, or a machine without it,
// shows only then. The error names what is missing instead of crashing the
// player.
TEST(SoundLibraries, TakeEveryFunctionOrNameWhatIsMissing) {
  struct Case {
    const char* why;
    std::function<Result<void, std::string>(const std::string&)> check;
    std::string file;
    bool loads;
    const char* error_has;
  };
  const Case cases[] = {
      {"the installed decoder", check_decoder_library, kDecoderLibrary, true, ""},
      {"the installed sound server client", platform::check_pulse_library, platform::kPulseLibrary, true, ""},
      {"no decoder on this machine", check_decoder_library, "libqf-no-such-library.so.1", false,
       "libqf-no-such-library.so.1"},
      {"no sound server client on this machine", platform::check_pulse_library, "libqf-no-such-library.so.0",
       false, "libqf-no-such-library.so.0"},
      {"a library without the decoder's functions", check_decoder_library, "libm.so.6", false, "sf_open_virtual"},
      {"a library without the client's functions", platform::check_pulse_library, "libm.so.6", false,
       "pa_mainloop_new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto loaded = c.check(c.file);
    ASSERT_EQ(loaded.has_value(), c.loads) << (loaded ? "" : loaded.error());
    if (!c.loads) {
      EXPECT_NE(loaded.error().find(c.error_has), std::string::npos) << loaded.error();
    }
  }
}

}  // namespace
}  // namespace qf::app::sounds
