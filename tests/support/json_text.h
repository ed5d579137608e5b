// JSON written into tests as text.
#pragma once

#include <stdexcept>
#include <string_view>

#include "core/json/json.h"

namespace qf::test {

// The value of a JSON text the test itself wrote; throws (failing the test)
// when the text is broken, which is a fault of the test.
inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad test JSON: " + v.error().display());
  return std::move(*v);
}

}  // namespace qf::test
