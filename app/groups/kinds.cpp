// What the group layer takes from other devices, registered in the device's
// inbox at install: the sealed envelope (whole, or opened while it arrives
// on a direct connection), and a member's hello, prefs and leave inside one.
#include "app/groups/envelope.h"
#include "app/groups/groups.h"
#include "app/transport/inbox.h"
#include "core/crypto/bytes.h"

namespace qf::app::groups {

namespace {

using transport::ack_accepted;
using transport::Answer;
using transport::Delivery;
using transport::Way;

// A member's greeting: recorded with the address it is reachable at when
// it came directly (the connection's IP, the port it announced).
asio::awaitable<Answer> take_hello(AppHandle app, Delivery d) {
  const auto& hello = std::get<msg::Hello>(d.message);
  std::optional<SocketAddr> addr;
  if (d.origin.remote) addr = transport::plain_addr(d.origin.remote->ip, hello.port);
  greeting_received(app, d.origin.group->id, hello.device, addr);
  co_return ack_accepted();
}

asio::awaitable<Answer> take_prefs(AppHandle app, Delivery d) {
  auto& prefs = std::get<msg::Prefs>(d.message);
  handle_prefs(app, d.origin.group->id, *d.origin.sender, prefs.at, std::move(prefs.appearance));
  co_return ack_accepted();
}

asio::awaitable<Answer> take_leave(AppHandle app, Delivery d) {
  const auto& leave = std::get<msg::Leave>(d.message);
  {
    auto config = app.state.config.lock();
    if (storage::Group* group = storage::find_group(*config, d.origin.group->id)) {
      remove_group_member(group->members, leave.device_id);
    }
    config.save();
  }
  emit_state_changed(app.shell);
  co_return ack_accepted();
}

}  // namespace

void install(AppHandle app) {
  make_follow_up_state(app.state);
  make_large_seal_state(app.state);
  make_catch_up_state(app.state);
  make_replay_state(app.state);
  transport::Inbox& inbox = app.net.inbox;
  auto sealed = [app](Delivery d) { return take_sealed(app, std::move(d)); };
  inbox.add<msg::Sealed>(Way::kDirect, sealed);
  // One of a group this device is not in is refused on a direct connection
  // before its payload is read, whatever its size: the answer is the one
  // the whole envelope would get.
  inbox.add_head_check<msg::Sealed>([app](const msg::Message& m, std::uint64_t) -> std::optional<std::string> {
    const auto& s = std::get<msg::Sealed>(m);
    auto envelope = envelope_group(app.state, s.group, s.from);
    if (!envelope) return std::move(envelope.error());
    crypto::wipe(envelope->key);
    return std::nullopt;
  });
  // A large one on a direct connection is opened while it arrives.
  inbox.add_streamed<msg::Sealed>(kLargeSealBytes, [app](transport::StreamedDelivery d) {
    return take_arriving_envelope(app, std::move(d));
  });
  // Through the relay an envelope is opened only when it names the relay's
  // sender.
  inbox.add<msg::Sealed>(Way::kRelay, sealed, [](const msg::Sealed& s) { return std::string_view(s.from); });
  inbox.add<msg::Hello>(Way::kEnvelope, [app](Delivery d) { return take_hello(app, std::move(d)); });
  inbox.add<msg::Prefs>(Way::kEnvelope, [app](Delivery d) { return take_prefs(app, std::move(d)); });
  inbox.add<msg::Leave>(Way::kEnvelope, [app](Delivery d) { return take_leave(app, std::move(d)); });
}

}  // namespace qf::app::groups
