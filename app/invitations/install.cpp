// The invitation branches of the peer listener.
#include "app/invitations/invitations.h"

namespace qf::app::invitations {
namespace {

// Coroutines of their own, taking everything by value: a coroutine lambda
// would keep referring to its closure inside the handler table.
asio::awaitable<msg::Ack> nearby_ask_branch(AppHandle app, msg::NearbyAsk ask, SocketAddr remote) {
  co_return handle_nearby_ask(app, ask.device, remote, ask.port, ask.dh);
}

asio::awaitable<proto::Frame> nearby_answer_branch(AppHandle app, msg::NearbyAnswer answer, SocketAddr remote) {
  co_return handle_nearby_answer(app, answer.device, answer.dh, answer.accept, remote);
}

}  // namespace

void install_invitation_handlers(AppHandle app, transport::InboundHandlers& handlers) {
  handlers.pair_start = [app](transport::TransportHost&, transport::PeerConnection& conn, msg::PairStart start) {
    return serve_pair_start(app, conn, std::move(start));
  };
  handlers.nearby_ask = [app](transport::TransportHost&, msg::NearbyAsk ask, SocketAddr remote) {
    return nearby_ask_branch(app, std::move(ask), std::move(remote));
  };
  handlers.nearby_answer = [app](transport::TransportHost&, msg::NearbyAnswer answer, SocketAddr remote) {
    return nearby_answer_branch(app, std::move(answer), std::move(remote));
  };
}

}  // namespace qf::app::invitations
