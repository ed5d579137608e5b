// What this module takes from other devices: contact messages and the two
// halves of a device link through the relay, and an own device's nick offer
// inside a group envelope; and its part in the relay's rooms and in leaving
// a contact chat.
#include <string>
#include <utility>

#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/groups/groups.h"
#include "app/relay/relay.h"
#include "app/transport/inbox.h"
#include "core/log/log.h"

namespace qf::app::accounts {
namespace {

using transport::Answer;
using transport::Delivery;
using transport::Way;

asio::awaitable<Answer> take_contact(AppHandle app, Delivery d) {
  auto& contact = std::get<msg::Contact>(d.message);
  const std::string claimed = contact.from_nick;
  auto received = co_await receive_contact(app, std::move(*d.origin.sender), std::move(contact),
                                          std::move(d.payload).take_bytes());
  if (received) co_return transport::ack_accepted();
  log::get("relay").info("contact message from @{}: {}", log::escape_for_log(claimed),
                         log::escape_for_log(received.error()));
  co_return transport::ack_refusal(received.error());
}

asio::awaitable<Answer> take_link_start(AppHandle app, Delivery d) {
  const auto& start = std::get<msg::LinkStart>(d.message);
  co_return handle_link_start(app, start.device, start.spake);
}

asio::awaitable<Answer> take_link_done(AppHandle app, Delivery d) {
  // The attempt is found by the relay's sender.
  co_return handle_link_done(app, *d.origin.sender, std::get<msg::LinkDone>(d.message).confirm);
}

asio::awaitable<Answer> take_account_share(AppHandle app, Delivery d) {
  const auto& share = std::get<msg::AccountShare>(d.message);
  if (d.origin.group->contact) co_return transport::ack_refusal(groups::kNotHere);
  // The offer is shown under the name this device knows the envelope's
  // sender by, the user's alias first. That sender is only as sure as
  // groups::hand_on says: any member of the group can name another.
  const std::string& sender = *d.origin.sender;
  std::string member_name = clean_announced_name(share.from.name);
  {
    auto config = app.state.config.lock();
    if (const storage::Group* group = storage::find_group(*config, d.origin.group->id)) {
      for (const auto& m : group->members) {
        if (m.id == sender) member_name = m.name;
      }
    }
  }
  co_return transport::ack_of(
      handle_account_share(app, groups::device_display_name(app.state, sender, member_name), d.payload));
}

}  // namespace

void install(AppHandle app) {
  make_share_state(app.state);
  make_link_state(app.state);
  make_nick_changes_state(app.state);
  make_lookup_state(app.state);
  transport::Inbox& inbox = app.net.inbox;
  inbox.add<msg::Contact>(
      Way::kRelay, [app](Delivery d) { return take_contact(app, std::move(d)); },
      [](const msg::Contact& c) { return std::string_view(c.from); });
  inbox.add<msg::LinkStart>(
      Way::kRelay, [app](Delivery d) { return take_link_start(app, std::move(d)); },
      [](const msg::LinkStart& s) { return std::string_view(s.device.id); });
  inbox.add<msg::LinkDone>(Way::kRelay, [app](Delivery d) { return take_link_done(app, std::move(d)); });
  inbox.add<msg::AccountShare>(Way::kEnvelope, [app](Delivery d) { return take_account_share(app, std::move(d)); });
  // Registered before the invitation's room: a device being linked waits on
  // this one, so it is opened first.
  relay::reopen_after_login(app.state, "link offer", pending_link_room);
  groups::set_contact_leave(app.state, remove_contact);
}

}  // namespace qf::app::accounts
