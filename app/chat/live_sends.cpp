// The items whose live delivery to a member device is under way, so that a
// catch-up answer to that device leaves them out: the live road is bringing
// them, and a large file would otherwise cross twice and be held, read and
// sealed once more while it does.
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "app/chat/internal.h"

namespace qf::app::chat {

namespace {

// Device id -> the ids of the items whose live delivery to it is under way
// (an id may be there twice while two deliveries of it overlap), and of
// those delivered lately, with the time their mark ends.
struct LiveSendsState {
  std::mutex mu;
  std::map<std::string, std::multiset<std::string>, std::less<>> under_way;
  std::map<std::string, std::map<std::string, UnixMillis>, std::less<>> delivered;
};

LiveSendsState& live_sends(AppState& state) { return state.module_state<LiveSendsState>(); }

// Drops every mark that has ended, of whichever device: a device that never
// asks for a catch-up must not leave its marks behind for good. REQUIRES:
// the lock of `sends`.
void drop_ended_marks(LiveSendsState& sends, UnixMillis now) {
  for (auto device = sends.delivered.begin(); device != sends.delivered.end();) {
    std::erase_if(device->second, [now](const auto& mark) { return mark.second <= now; });
    device = device->second.empty() ? sends.delivered.erase(device) : std::next(device);
  }
}

}  // namespace

LiveSend::LiveSend(AppState& state, std::string device_id, std::string item_id)
    : state_(&state), key_(std::move(device_id), std::move(item_id)) {
  LiveSendsState& sends = live_sends(state);
  std::lock_guard lock(sends.mu);
  sends.under_way[key_.first].insert(key_.second);
}

LiveSend::LiveSend(LiveSend&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), key_(std::move(other.key_)), delivered_(other.delivered_) {}

void LiveSend::delivered() { delivered_ = true; }

LiveSend::~LiveSend() {
  if (state_ == nullptr) return;
  LiveSendsState& sends = live_sends(*state_);
  const UnixMillis now = state_->clock();
  std::lock_guard lock(sends.mu);
  drop_ended_marks(sends, now);
  auto device = sends.under_way.find(key_.first);
  if (device == sends.under_way.end()) return;
  if (auto it = device->second.find(key_.second); it != device->second.end()) device->second.erase(it);
  if (device->second.empty()) sends.under_way.erase(device);
  // A catch-up request the device made before it stored the item may still
  // be on its way here: it must not bring the item a second time.
  if (delivered_) sends.delivered[key_.first][key_.second] = now + kDeliveredMarkMs;
}

std::vector<std::string> items_under_way_to(AppState& state, std::string_view device_id) {
  LiveSendsState& sends = live_sends(state);
  std::vector<std::string> ids;
  const UnixMillis now = state.clock();
  std::lock_guard lock(sends.mu);
  if (auto device = sends.under_way.find(device_id); device != sends.under_way.end()) {
    for (const std::string& id : device->second) {
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
  }
  drop_ended_marks(sends, now);
  if (auto device = sends.delivered.find(device_id); device != sends.delivered.end()) {
    for (const auto& [id, until] : device->second) ids.push_back(id);
  }
  return ids;
}

std::size_t delivered_marks(AppState& state) {
  LiveSendsState& sends = live_sends(state);
  std::lock_guard lock(sends.mu);
  std::size_t n = 0;
  for (const auto& device : sends.delivered) n += device.second.size();
  return n;
}

}  // namespace qf::app::chat
