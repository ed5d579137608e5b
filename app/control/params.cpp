// Reading the parameters of a control request, and the agent's name.
#include <algorithm>

#include "app/control/method_support.h"

namespace qf::app::control {

namespace {

const json::Value* member(const json::Value* params, std::string_view key) {
  if (params == nullptr || !params->is_object()) return nullptr;
  return params->find(key);
}

// A non-negative integer within 64 bits; the reader gives exactly those the
// kind kU64 (a fraction, an exponent or a sign makes another kind).
std::optional<std::uint64_t> count_member(const json::Value* params, std::string_view key) {
  const json::Value* v = member(params, key);
  if (v == nullptr || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

}  // namespace

std::optional<std::string> control_param_str(const json::Value* params, std::string_view key) {
  const json::Value* v = member(params, key);
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

std::uint64_t control_param_count(const json::Value* params, const CountParam& param) {
  const auto given = count_member(params, param.key);
  if (!given) return param.fallback;
  return std::clamp(*given, param.min, param.max);
}

std::uint64_t control_param_cursor(const json::Value* params, std::string_view key) {
  return count_member(params, key).value_or(0);
}

bool control_param_flag(const json::Value* params, std::string_view key) {
  const json::Value* v = member(params, key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::string control_agent_name(const json::Value* params) {
  auto name = control_param_str(params, "as");
  if (!name) name = control_param_str(params, "author");
  if (!name) return std::string(kDefaultAgentName);
  // Parameters come out of the strict reader, so the text is valid UTF-8 and
  // every byte that is not a continuation byte starts a scalar value.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name->size(); ++i) {
    const auto byte = static_cast<unsigned char>((*name)[i]);
    if ((byte & 0xC0) == 0x80) continue;
    if (chars == kMaxAgentNameChars) {
      name->resize(i);
      break;
    }
    ++chars;
  }
  return std::move(*name);
}

}  // namespace qf::app::control
