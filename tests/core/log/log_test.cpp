#include "core/log/log.h"

#include <gtest/gtest.h>

namespace {

using spdlog::level::level_enum;
namespace lvl = spdlog::level;

TEST(LogFilter, LevelForTargets) {
  struct Case {
    const char* filter;
    const char* target;
    level_enum expected;
  };
  const Case cases[] = {
      // The default: info everywhere, the mDNS library only from warn.
      {"info,mdns=warn", "marlicot_lib", lvl::info},
      {"info,mdns=warn", "marlicot_lib::transport", lvl::info},
      {"info,mdns=warn", "mdns", lvl::warn},
      {"debug", "marlicot_lib::relay", lvl::debug},
      {"debug", "mdns", lvl::debug},
      // A module directive covers its sub-targets but not a longer name.
      {"warn,marlicot_lib::relay=trace", "marlicot_lib::relay", lvl::trace},
      {"warn,marlicot_lib::relay=trace", "marlicot_lib::relay::queue", lvl::trace},
      {"warn,marlicot_lib::relay=trace", "marlicot_lib::relayx", lvl::warn},
      // The longest matching directive wins whatever the order.
      {"marlicot_lib::relay=debug,marlicot_lib=error", "marlicot_lib::relay", lvl::debug},
      {"marlicot_lib=error,marlicot_lib::relay=debug", "marlicot_lib::chat", lvl::err},
      // Without a bare level, uncovered targets are off.
      {"marlicot_lib::chat=info", "mdns", lvl::off},
      // Broken directives are skipped, the rest still apply.
      {"bogus,=info,x=loud, DEBUG ", "marlicot_lib", lvl::debug},
      {"", "marlicot_lib", lvl::off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    EXPECT_EQ(qf::log::level_for(qf::log::parse_filter(c.filter), c.target), c.expected);
  }
}

TEST(LogFilter, ModuleTargetsAndReconfiguration) {
  auto& relay = qf::log::get("relay");
  EXPECT_EQ(relay.name(), "marlicot_lib::relay");
  EXPECT_EQ(qf::log::get("").name(), "marlicot_lib");
  EXPECT_EQ(&qf::log::get("relay"), &relay);
  // A logger made before init takes the filter installed later.
  qf::log::init_with("error,marlicot_lib::relay=debug", "never");
  EXPECT_EQ(relay.level(), lvl::debug);
  EXPECT_EQ(qf::log::get("chat").level(), lvl::err);
}

}  // namespace
