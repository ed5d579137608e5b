/*
 * Passes frames between devices in one process through a state block guarded by one mutex. A
 * road's request passes through the frame codec, is recorded, and then meets a scripted answer, an
 * undeliverable outcome or the destination's delivery function, whose reply goes back through the
 * codec. The mutex is released while a delivery runs, and a per-device counter lets detach() wait
 * for it. Roads hold the state weakly and act as disconnected once it is gone.
 */
#include "support/relay_router.h"

#include <chrono>
#include <stdexcept>

namespace qf::test {

using app::transport::RelayOutcome;
using app::transport::RelayQueued;

namespace {
constexpr std::string_view kNoConnection = app::transport::kRelayOffline;
constexpr std::string_view kNoAnswer = app::transport::kRelaySilent;
constexpr std::string_view kNotDelivered = app::transport::kRelayNotDelivered;
constexpr std::string_view kNoRoom = app::transport::kRelayRoomNotFound;
}  // namespace

class RouterRoad;

struct RelayRouter::Shared {
  struct Device {
    Delivery deliver;
    bool attached = false;
    bool connected = true;
    bool switched_on = false;  // what the device's relay status says; off as in a fresh status
    std::deque<bool> connected_script;
    int in_flight = 0;  // deliveries running into this device
    std::uint64_t logins = 0;  // attaches, and reconnections after set_connected(false)
    std::unique_ptr<RouterRoad> road;
  };

  mutable std::mutex mu;
  std::condition_variable idle;
  // Entries are never erased, so the road references handed out and the iterator detach() waits
  // with stay valid as long as this state lives.
  std::map<std::string, Device> devices;
  std::map<std::string, Answer> answers;  // by destination
  std::map<std::string, std::string> rooms;  // room -> opener
  std::vector<Request> requests;
  std::vector<std::pair<std::string, msg::Message>> posted;

  // Takes mu itself, so a caller must not hold it. Each call for an attached device uses up one
  // scripted answer: after {false, true} the steady value follows from the third call on.
  // request(), post() and pair_join() ask here first, so each of them consumes one as well.
  bool connected(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = devices.find(id);
    if (it == devices.end() || !it->second.attached) return false;
    auto& d = it->second;
    if (!d.connected_script.empty()) {
      bool answer = d.connected_script.front();
      d.connected_script.pop_front();
      return answer;
    }
    return d.connected;
  }
};

class RouterRoad final : public app::transport::RelayRoad {
 public:
  // The device entry owns the road, so a strong pointer back to the state would keep both alive
  // forever.
  RouterRoad(std::weak_ptr<RelayRouter::Shared> shared, std::string id) : shared_(std::move(shared)), id_(std::move(id)) {}

  bool connected() override {
    auto shared = shared_.lock();
    return shared && shared->connected(id_);
  }

  bool switched_on() override {
    auto shared = shared_.lock();
    if (!shared) return false;
    std::lock_guard lock(shared->mu);
    auto it = shared->devices.find(id_);
    return it != shared->devices.end() && it->second.switched_on;
  }

  asio::awaitable<RelayOutcome> request(std::string to, proto::Frame frame, bool queue) override {
    auto shared = shared_.lock();
    if (!shared || !shared->connected(id_)) co_return std::string(kNoConnection);
    // As on the wire: the relay carries the encoded frame.
    auto bytes = proto::encode_frame(frame);
    // A frame that does not encode or decode ends here with the codec's error text and never shows
    // up in requests().
    if (!bytes) co_return bytes.error().display();
    auto decoded = proto::decode_frame(*bytes);
    if (!decoded) co_return decoded.error().display();

    RelayRouter::Delivery deliver;
    {
      std::lock_guard lock(shared->mu);
      // Recorded before the outcome is chosen, so queued, refused and undeliverable requests are
      // listed too.
      shared->requests.push_back({id_, to, queue, std::string(msg::message_tag(frame.message))});
      // A scripted answer comes before the destination's state, so it works even for an id that
      // never attached.
      if (auto a = shared->answers.find(to); a != shared->answers.end()) {
        if (a->second.kind == RelayRouter::Answer::Kind::kQueued) co_return RelayQueued{};
        co_return a->second.error;
      }
      auto d = shared->devices.find(to);
      // Reads the destination's steady flag and not connected(), so its script is neither
      // consulted nor used up by incoming requests.
      if (d == shared->devices.end() || !d->second.attached || !d->second.connected) {
        if (queue) co_return RelayQueued{};
        co_return std::string(kNotDelivered);
      }
      // The function is copied to run outside the lock. Counting under the same lock as the
      // attached check means detach() either sees this delivery or has already turned it away.
      deliver = d->second.deliver;
      d->second.in_flight++;
    }
    std::optional<proto::Frame> reply;
    try {
      reply = co_await deliver(id_, std::move(*decoded));
    } catch (...) {
    }
    {
      std::lock_guard lock(shared->mu);
      shared->devices[to].in_flight--;
      shared->idle.notify_all();
    }
    if (!reply) co_return std::string(kNoAnswer);
    auto back = proto::encode_frame(*reply);
    if (!back) co_return std::string(kNoAnswer);
    auto answer = proto::decode_frame(*back);
    if (!answer) co_return std::string(kNoAnswer);
    co_return std::move(*answer);
  }

  void post(msg::Message message) override {
    auto shared = shared_.lock();
    if (!shared || !shared->connected(id_)) return;
    std::lock_guard lock(shared->mu);
    // Pairing rooms are opened and closed by posted messages, as on the wire.
    if (const auto* open = std::get_if<msg::RelayPairOpen>(&message)) {
      // Opening a room again under the same name replaces its opener.
      shared->rooms[open->room] = id_;
    } else if (const auto* close = std::get_if<msg::RelayPairClose>(&message)) {
      auto it = shared->rooms.find(close->room);
      // Only the opener can close a room; a close from another device is just recorded below.
      if (it != shared->rooms.end() && it->second == id_) shared->rooms.erase(it);
    }
    shared->posted.emplace_back(id_, std::move(message));
  }

  std::uint64_t logins() override {
    auto shared = shared_.lock();
    if (!shared) return 0;
    std::lock_guard lock(shared->mu);
    auto it = shared->devices.find(id_);
    return it == shared->devices.end() ? 0 : it->second.logins;
  }

  // Deliveries run inside the asking device's request, so nothing is ever
  // left being handled here.
  asio::awaitable<void> settle(std::chrono::milliseconds) override { co_return; }

  asio::awaitable<Result<std::string, std::string>> pair_join(std::string room) override {
    auto shared = shared_.lock();
    if (!shared || !shared->connected(id_)) co_return Unexpected{std::string(kNoConnection)};
    std::lock_guard lock(shared->mu);
    auto it = shared->rooms.find(room);
    if (it == shared->rooms.end()) co_return Unexpected{std::string(kNoRoom)};
    // Joining leaves the room open, so another join gets the same opener until it is closed.
    co_return it->second;
  }

 private:
  std::weak_ptr<RelayRouter::Shared> shared_;
  std::string id_;
};

RelayRouter::RelayRouter() : shared_(std::make_shared<Shared>()) {}

RelayRouter::~RelayRouter() = default;

app::transport::RelayRoad& RelayRouter::attach(std::string device_id, Delivery deliver) {
  std::lock_guard lock(shared_->mu);
  auto& d = shared_->devices[device_id];
  d.deliver = std::move(deliver);
  d.attached = true;
  d.connected = true;
  d.logins += 1;
  // Attaching an id again reuses its road, so earlier references keep working, and it counts as
  // another login.
  if (!d.road) d.road = std::make_unique<RouterRoad>(shared_, device_id);
  return *d.road;
}

void RelayRouter::detach(const std::string& device_id) {
  std::unique_lock lock(shared_->mu);
  auto it = shared_->devices.find(device_id);
  if (it == shared_->devices.end()) return;
  // Cleared before the wait so that no new delivery can start. The wait releases the mutex, which
  // running deliveries need to report their end. After 5 seconds the function is dropped anyway; a
  // delivery still running uses its own copy.
  it->second.attached = false;
  shared_->idle.wait_for(lock, std::chrono::seconds(5), [&] { return it->second.in_flight == 0; });
  it->second.deliver = nullptr;
}

void RelayRouter::set_connected(const std::string& device_id, bool connected) {
  std::lock_guard lock(shared_->mu);
  auto& d = shared_->devices[device_id];
  // Only the change from off to on counts: attach gives 1, off and on gives 2, and a second on
  // stays at 2.
  if (connected && !d.connected) d.logins += 1;
  d.connected = connected;
}

void RelayRouter::set_switched_on(const std::string& device_id, bool on) {
  std::lock_guard lock(shared_->mu);
  // Creates the entry if needed, so the switch can be set before the device attaches; attach()
  // leaves it as it is.
  shared_->devices[device_id].switched_on = on;
}

void RelayRouter::script_connected(const std::string& device_id, std::deque<bool> answers) {
  std::lock_guard lock(shared_->mu);
  shared_->devices[device_id].connected_script = std::move(answers);
}

void RelayRouter::answer_requests_to(const std::string& to, Answer answer) {
  std::lock_guard lock(shared_->mu);
  // Replaces an earlier script for the same destination; without one, requests are delivered
  // normally.
  shared_->answers.insert_or_assign(to, std::move(answer));
}

void RelayRouter::deliver_requests_to(const std::string& to) {
  std::lock_guard lock(shared_->mu);
  shared_->answers.erase(to);
}

std::vector<RelayRouter::Request> RelayRouter::requests() const {
  std::lock_guard lock(shared_->mu);
  return shared_->requests;
}

std::vector<std::pair<std::string, msg::Message>> RelayRouter::posted() const {
  std::lock_guard lock(shared_->mu);
  return shared_->posted;
}

}  // namespace qf::test
