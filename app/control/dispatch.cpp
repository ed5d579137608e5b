// The dispatcher: the access switch, then the method of that exact name.
#include <array>

#include "app/control/control.h"
#include "app/control/method_support.h"

namespace qf::app::control {

namespace {

// The methods the channel serves, by exact name. A method is added here as
// one row once its body exists; until then its name is unknown.
constexpr std::array<ControlMethodEntry, 0> kMethods{};

}  // namespace

std::span<const ControlMethodEntry> control_methods() { return kMethods; }

asio::awaitable<ControlOutcome> dispatch_control_method(AppHandle app, std::string_view method,
                                                       const json::Value* params) {
  // Read afresh for every request, so switching access off takes effect at
  // the next request of every open connection.
  if (!app.state.agent_access.load()) co_return control_failure(std::string(kAgentAccessOffText));
  for (const auto& entry : control_methods()) {
    if (entry.name == method) co_return co_await entry.run(app, params);
  }
  co_return control_failure("unknown method " + std::string(method));
}

}  // namespace qf::app::control
