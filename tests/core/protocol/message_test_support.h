// Helpers shared by the message and record codec tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/protocol/protocol.h"

namespace qf::msg::testing {

// A device record as most rows carry it, and its exact JSON text.
inline DeviceInfo device() { return DeviceInfo{"d1", "PC", "linux", ""}; }
inline constexpr std::string_view kDeviceJson = R"({"id":"d1","name":"PC","platform":"linux"})";

inline std::string write(const Message& m) {
  std::string out;
  auto r = serialize_message(m, out);
  EXPECT_TRUE(r.has_value());
  return out;
}

// The full error text a peer would see (without the frame's "bad header: ").
inline std::string read_error(std::string_view json) {
  auto r = deserialize_message(json);
  if (r.has_value()) return "<decoded as " + std::string(message_tag(*r)) + ">";
  return r.error().display();
}

// Replaces every '@' with the device JSON, so that rows stay readable.
inline std::string with_device(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += kDeviceJson;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qf::msg::testing
