// The dispatcher: the access switch, then the method of that exact name.
#include <array>
#include <iterator>
#include <utility>

#include "app/control/control.h"
#include "app/control/method_support.h"
#include "app/control/methods.h"
#include "app/control/operations.h"

namespace qf::app::control {

namespace {

// The body of an operation, by its method name; none for any other name.
constexpr ControlMethod body_of(std::string_view method) {
  if (method == "status") return status_method;
  if (method == "groups") return groups_method;
  if (method == "copy") return copy_method;
  if (method == "paste") return paste_method;
  if (method == "history") return history_method;
  if (method == "send") return send_method;
  if (method == "receive") return receive_method;
  if (method == "chat_read") return chat_read_method;
  if (method == "chat_send") return chat_send_method;
  if (method == "ask_human") return ask_human_method;
  return nullptr;
}

// One entry per agent operation. Built at compile time: an operation
// without a body (a null pointer) makes the entry refuse, so the build fails.
template <std::size_t... I>
constexpr std::array<ControlMethodEntry, sizeof...(I)> method_entries(std::index_sequence<I...>) {
  return {{ControlMethodEntry(kAgentOperations[I].method, body_of(kAgentOperations[I].method))...}};
}

constexpr auto kMethods = method_entries(std::make_index_sequence<std::size(kAgentOperations)>());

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
