#include "app/device/relay_delivery.h"

#include <utility>
#include <variant>
#include <vector>

#include "app/accounts/accounts.h"
#include "app/groups/groups.h"
#include "app/invitations/invitations.h"
#include "core/crypto/derived_ids.h"
#include "core/log/log.h"

namespace qf::app {
namespace {

proto::Frame refused() {
  return proto::Frame{msg::Ack{false, std::string(invitations::kRelayOnlySealed)}, {}};
}

}  // namespace

asio::awaitable<std::optional<proto::Frame>> handle_relay_delivery(AppHandle app, std::string from,
                                                                   crypto::Bytes payload) {
  auto inner = proto::decode_frame_in_place(payload);
  if (!inner) co_return std::nullopt;
  if (auto* sealed = std::get_if<msg::Sealed>(&inner->message)) {
    // An envelope that claims another sender than the relay's is not opened.
    if (sealed->from != from) co_return refused();
    proto::Frame reply = co_await groups::handle_sealed(app, std::move(sealed->group), std::move(sealed->from),
                                                        std::move(inner->payload), std::nullopt);
    co_return reply;
  }
  if (auto* contact = std::get_if<msg::Contact>(&inner->message)) {
    if (contact->from != from) co_return refused();
    const std::string claimed = contact->from_nick;
    auto received =
        co_await accounts::receive_contact(app, std::move(from), std::move(*contact), std::move(inner->payload));
    if (received) co_return proto::Frame{msg::Ack{true, std::nullopt}, {}};
    log::get("relay").info("contact message from @{}: {}", log::escape_for_log(claimed),
                           log::escape_for_log(received.error()));
    co_return proto::Frame{msg::Ack{false, std::move(received.error())}, {}};
  }
  if (auto* start = std::get_if<msg::LinkStart>(&inner->message)) {
    if (start->device.id != from) co_return refused();
    co_return accounts::handle_link_start(app, start->device, start->spake);
  }
  if (auto* done = std::get_if<msg::LinkDone>(&inner->message)) {
    // The attempt is found by the relay's sender.
    co_return accounts::handle_link_done(app, from, done->confirm);
  }
  // PairStart (its device must be the sender) and PairDone (its attempt is
  // found by the sender).
  if (auto reply = invitations::answer_relayed_pairing(app, from, inner->message)) co_return std::move(*reply);
  co_return refused();
}

relay::SessionHooks product_relay_session_hooks() {
  relay::SessionHooks hooks;
  hooks.rooms_to_reopen = [](AppHandle app) {
    std::vector<std::string> rooms;
    // The open link offer's room first: a device being linked waits on it.
    if (auto link = accounts::pending_link_room(app.state)) rooms.push_back(std::move(*link));
    if (auto invite = invitations::current_invite(app.state)) rooms.push_back(crypto::pair_room_id(invite->code));
    return rooms;
  };
  hooks.deliver = handle_relay_delivery;
  return hooks;
}

}  // namespace qf::app
