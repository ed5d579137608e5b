/*
 * Builds test devices that invite and join each other, plus helpers that speak the frame protocol
 * over a bare TCP socket so a test can play a misbehaving peer. Frames the router delivers go
 * through the device's inbox with a relay origin, and the inbox's reply travels back the same way.
 * Outgoing relay messages pass a counting wrapper first. The constructor sets the host's relay
 * before it installs the group and invitation handling, and starts listening last.
 */
#include "tests/app/invitations/fixture.h"

#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "app/groups/groups.h"
#include "core/async/deadline.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/pairing.h"
#include "core/crypto/random.h"
#include "core/protocol/frame_stream.h"

namespace qf::test {

// Counts the lookup before choosing who answers, so failed ones count too. The scripted owner
// applies only while the inner road is connected; otherwise the inner road gives its own answer.
asio::awaitable<Result<std::string, std::string>> CountingRoad::pair_join(std::string room) {
  ++pair_joins;
  if (room_owner && inner_.connected()) co_return *room_owner;
  co_return co_await inner_.pair_join(std::move(room));
}

void CountingRoad::post(msg::Message message) {
  {
    // The lock ends with this block, so mu_ is not held while the inner road handles the message.
    std::lock_guard lock(mu_);
    if (const auto* open = std::get_if<msg::RelayPairOpen>(&message)) ++opened_[open->room];
    if (const auto* close = std::get_if<msg::RelayPairClose>(&message)) ++closed_[close->room];
  }
  inner_.post(std::move(message));
}

std::size_t CountingRoad::opened(std::string_view code) const {
  std::lock_guard lock(mu_);
  // The maps are keyed by the room id seen in the messages, so the code is turned into that id
  // first. A room never opened gives 0 and adds no entry.
  auto it = opened_.find(crypto::pair_room_id(code));
  return it == opened_.end() ? 0 : it->second;
}

std::size_t CountingRoad::closed(std::string_view code) const {
  std::lock_guard lock(mu_);
  auto it = closed_.find(crypto::pair_room_id(code));
  return it == closed_.end() ? 0 : it->second;
}

InviteDevice::InviteDevice(TestRuntime& runtime, RelayRouter& router, std::string name)
    : dev(runtime, crypto::new_uuid_v4(), std::move(name), short_timings(), wall.clock()),
      shell(dev.shell),
      router_(router) {
  // What the relay client does with deliveries: the device's inbox by the
  // relay way (group envelopes, the relay halves of a join by code).
  auto& road = router.attach(id(), [this](std::string from,
                                          proto::Frame frame) -> asio::awaitable<std::optional<proto::Frame>> {
    const bool pairing = std::holds_alternative<msg::PairStart>(frame.message) ||
                         std::holds_alternative<msg::PairDone>(frame.message);
    // Copied, like the flag above, before the frame is moved into the inbox; the hook below still
    // needs the message.
    const msg::Message message = frame.message;
    app::transport::Origin origin = app::transport::from_relay(std::move(from));
    auto reply = co_await dev.host.inbox.receive(std::move(frame), std::move(origin));
    if (!reply) co_return std::nullopt;
    // The hook runs only when the inbox produced a reply, and before that reply is handed back to
    // the router.
    if (*reply && pairing && after_delivery) after_delivery(proto::Frame{message, {}});
    co_return std::move(*reply);
  });
  relay = std::make_unique<CountingRoad>(road);
  dev.host.relay = relay.get();
  // Devices start cut off from the relay, so a test that wants it must call relay_up(true).
  relay_up(false);
  dev.install_groups();
  app::invitations::install(dev.handle());
  dev.listen();
}

InviteDevice::~InviteDevice() {
  // The router's callback captures this, so it is detached before the device stops and its members
  // go.
  router_.detach(id());
  dev.stop();
}

void InviteDevice::know(InviteDevice& other) {
  app::Peer peer;
  peer.id = other.id();
  peer.name = other.state().me.name;
  peer.platform = "linux";
  peer.addrs = {other.addr()};
  peer.source = "manual";
  app::upsert_peer(state(), std::move(peer));
}

app::storage::Group InviteDevice::add_group(std::string name) {
  app::storage::Group g;
  g.id = crypto::new_uuid_v4();
  g.name = std::move(name);
  crypto::Key32 key{};
  crypto::random_bytes(key);
  g.key = crypto::base64_encode(key);
  state().config.lock()->groups.push_back(g);
  // A copy: later changes to the configuration, such as new members, do not show in it.
  return g;
}

std::optional<app::storage::Group> InviteDevice::group(std::string_view group_id) {
  return app::group_copy(state(), group_id);
}

std::optional<app::storage::Group> InviteDevice::group_named(std::string_view name) {
  auto config = state().config.lock();
  for (const auto& g : config->groups) {
    if (g.name == name) return g;
  }
  return std::nullopt;
}

bool InviteDevice::has_member(std::string_view group_id, std::string_view member_id) {
  const auto g = group(group_id);
  if (!g) return false;
  for (const auto& m : g->members) {
    if (m.id == member_id) return true;
  }
  return false;
}

std::uint32_t InviteDevice::wrong_codes() {
  auto slot = app::invitations::invite_slot(state()).lock();
  return *slot ? (*slot)->wrong_codes : 0;
}

asio::awaitable<std::vector<proto::Frame>> converse(app::SocketAddr addr,
                                                    std::vector<std::optional<proto::Frame>> steps,
                                                    std::chrono::milliseconds read_limit) {
  using asio::ip::tcp;
  std::vector<proto::Frame> replies;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(addr.ip, addr.port),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return replies;
  proto::AsioByteStream<tcp::socket> stream(socket);
  for (auto& step : steps) {
    if (step) {
      auto w = co_await proto::write_frame(stream, *step);
      if (!w) break;
    }
    // A missed deadline, a failed read and an empty result all end the conversation, keeping the
    // replies gathered so far.
    auto r = co_await async::with_deadline(proto::read_frame(stream), read_limit);
    if (!r || !*r) break;
    replies.push_back(std::move(**r));
  }
  std::error_code ignored;
  socket.close(ignored);
  co_return replies;
}

proto::Frame pair_start_frame(const msg::DeviceInfo& device, std::string_view code, std::uint16_t port) {
  // The pairing state is dropped on return, so the caller can start an exchange with this frame
  // but cannot compute its confirmation.
  crypto::PairingState pairing = crypto::pairing_start(code, false);
  return proto::Frame{msg::PairStart{device, port, pairing.message_hex()}, {}};
}

std::string reply_text(const proto::Frame& frame) {
  // A refusal without an error text gives an empty string, not "ok".
  if (const auto* ack = std::get_if<msg::Ack>(&frame.message)) return ack->ok ? "ok" : ack->error.value_or("");
  return std::string(msg::message_tag(frame.message));
}

}  // namespace qf::test
