// What the calls module takes from other devices, registered in the
// device's inbox at install: call signals inside group envelopes.
#include "app/calls/calls.h"
#include "app/transport/inbox.h"

namespace qf::app::calls {

namespace {

asio::awaitable<transport::Answer> take_call_signal(AppHandle app, transport::Delivery d) {
  const auto& call = std::get<msg::Call>(d.message);
  co_return transport::ack_of(
      handle_call_signal(app, d.origin.group->id, call.from.id, call.from.name, call.call_id, call.kind, call.data));
}

}  // namespace

void install(AppHandle app) {
  make_ring_state(app.state);
  app.net.inbox.add<msg::Call>(transport::Way::kEnvelope,
                               [app](transport::Delivery d) { return take_call_signal(app, std::move(d)); });
}

}  // namespace qf::app::calls
