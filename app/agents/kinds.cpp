// What the agent channel takes from other devices, registered in the
// device's inbox at install: agent messages inside group envelopes, taken
// while agent access is on here and the group (or another that lists the
// sender) has its agents switch on.
#include "app/agents/agents.h"
#include "app/groups/groups.h"
#include "app/transport/inbox.h"

namespace qf::app::agents {

namespace {

asio::awaitable<transport::Answer> take_agent_message(AppHandle app, transport::Delivery d) {
  const auto& agent = std::get<msg::Agent>(d.message);
  AppState& state = app.state;
  if (!state.agent_access.load()) co_return transport::ack_refusal(groups::kAgentAccessOff);
  const storage::Group& group = *d.origin.group;
  bool accepted = group.agents;
  if (!accepted) {
    auto config = state.config.lock();
    accepted = groups::agents_shared_with(config->groups, *d.origin.sender);
  }
  if (!accepted) co_return transport::ack_refusal(groups::agents_off_error(state.me.name, group.name));
  co_return transport::ack_of(handle_agent_message(state, agent.from.name, agent.meta, d.payload));
}

}  // namespace

void install(AppHandle app) {
  agent_inbox(app.state);
  app.net.inbox.add<msg::Agent>(transport::Way::kEnvelope,
                                [app](transport::Delivery d) { return take_agent_message(app, std::move(d)); });
}

}  // namespace qf::app::agents
