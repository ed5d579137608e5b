// The dispatcher: the access switch, then the method of that exact name.
#include <array>

#include "app/control/control.h"
#include "app/control/method_support.h"
#include "app/control/methods.h"

namespace qf::app::control {

namespace {

// The methods the channel serves, by exact name.
constexpr std::array<ControlMethodEntry, 10> kMethods{{
    {"status", status_method},
    {"groups", groups_method},
    {"copy", copy_method},
    {"paste", paste_method},
    {"history", history_method},
    {"send", send_method},
    {"receive", receive_method},
    {"chat_read", chat_read_method},
    {"chat_send", chat_send_method},
    {"ask_human", ask_human_method},
}};

}  // namespace

std::span<const ControlMethodEntry> control_methods() { return kMethods; }

asio::awaitable<ControlOutcome> dispatch_control_method(AppHandle app, std::string_view method,
                                                       const json::Value* params) {
  // Read afresh for every request, so switching access off takes effect at
  // the next request of every open connection.
  if (!app.state.agent_access.load()) co_return control_failure(std::string(kAgentAccessOffText));
  for (const auto& entry : control_methods()) {
    if (entry.name != method) continue;
    co_return co_await entry.run(app, params);
  }
  co_return control_failure("unknown method " + std::string(method));
}

}  // namespace qf::app::control
