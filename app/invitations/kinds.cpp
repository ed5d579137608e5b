// What this module takes from other devices: the join by code (directly,
// where the inviting side runs the whole exchange on the connection, and
// its two halves through the relay) and nearby pairing; and the room the
// relay opens again after each login.
#include "app/invitations/invitations.h"
#include "app/invitations/tables.h"
#include "app/relay/relay.h"
#include "app/transport/inbox.h"
#include "core/crypto/derived_ids.h"

namespace qf::app::invitations {
namespace {

using transport::Answer;
using transport::Delivery;
using transport::Way;

asio::awaitable<Answer> take_pair_start(AppHandle app, Delivery d) {
  auto served = co_await serve_pair_start(app, *d.origin.connection, std::move(std::get<msg::PairStart>(d.message)));
  if (!served) co_return Answer(std::move(served.error()));
  // Every reply of the exchange is written already.
  co_return std::nullopt;
}

asio::awaitable<Answer> take_relayed_pair_start(AppHandle app, Delivery d) {
  const auto& start = std::get<msg::PairStart>(d.message);
  co_return accept_invite_join(app, start.device, start.spake);
}

asio::awaitable<Answer> take_relayed_pair_done(AppHandle app, Delivery d) {
  // The attempt is found by the relay's sender.
  co_return finish_relay_join(app, *d.origin.sender, std::get<msg::PairDone>(d.message).confirm);
}

asio::awaitable<Answer> take_nearby_ask(AppHandle app, Delivery d) {
  const auto& ask = std::get<msg::NearbyAsk>(d.message);
  co_return proto::Frame{handle_nearby_ask(app, ask.device, *d.origin.remote, ask.port, ask.dh), {}};
}

asio::awaitable<Answer> take_nearby_answer(AppHandle app, Delivery d) {
  const auto& answer = std::get<msg::NearbyAnswer>(d.message);
  co_return handle_nearby_answer(app, answer.device, answer.dh, answer.accept, *d.origin.remote);
}

std::optional<std::string> invite_room(AppState& state) {
  auto invite = current_invite(state);
  if (!invite) return std::nullopt;
  return crypto::pair_room_id(invite->code);
}

}  // namespace

void install(AppHandle app) {
  tables_of(app.state);
  transport::Inbox& inbox = app.net.inbox;
  inbox.add<msg::PairStart>(Way::kDirect, [app](Delivery d) { return take_pair_start(app, std::move(d)); });
  inbox.add<msg::NearbyAsk>(Way::kDirect, [app](Delivery d) { return take_nearby_ask(app, std::move(d)); });
  inbox.add<msg::NearbyAnswer>(Way::kDirect, [app](Delivery d) { return take_nearby_answer(app, std::move(d)); });
  // The pairing port is not used through the relay.
  inbox.add<msg::PairStart>(
      Way::kRelay, [app](Delivery d) { return take_relayed_pair_start(app, std::move(d)); },
      [](const msg::PairStart& s) { return std::string_view(s.device.id); });
  inbox.add<msg::PairDone>(Way::kRelay, [app](Delivery d) { return take_relayed_pair_done(app, std::move(d)); });
  relay::reopen_after_login(app.state, "invitation", invite_room);
}

}  // namespace qf::app::invitations
