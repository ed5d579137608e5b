#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "app/calls/calls.h"
#include "app/groups/groups.h"
#include "app/state/notices.h"
#include "app/state/screen_presence.h"
#include "app/transport/inbox.h"
#include "core/json/json.h"
#include "core/text/unicode.h"

namespace qf::app::calls {

namespace {

constexpr std::array<std::string_view, 8> kKinds = {"ring",   "busy",   "offer",  "media",
                                                    "accept", "hangup", "answer", "decline"};

struct PendingRing {
  CallSignalEvent event;
  std::chrono::steady_clock::time_point at;
};

// The per-device slot of the last ring, with the clock that ages it.
struct RingState {
  std::mutex mu;
  std::optional<PendingRing> ring;
  MonoClock clock = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace

void make_ring_state(AppState& state) { state.module_state<RingState>(); }

bool is_call_kind(std::string_view kind) { return std::ranges::find(kKinds, kind) != kKinds.end(); }

std::string serialize_call_signal_event(const CallSignalEvent& event) {
  static const json::Record<CallSignalEvent> record("CallSignalEvent", {
      json::field<&CallSignalEvent::group>("group"),
      json::field<&CallSignalEvent::from>("from"),
      json::field<&CallSignalEvent::from_name>("from_name"),
      json::field<&CallSignalEvent::call_id>("call_id"),
      json::field<&CallSignalEvent::kind>("kind"),
      json::field<&CallSignalEvent::data>("data"),
  });
  return record.to_compact(event);
}

void set_ring_clock(AppState& state, MonoClock clock) {
  RingState& seat = state.module_state<RingState>();
  std::lock_guard lock(seat.mu);
  seat.clock = std::move(clock);
}

TextResult<void> handle_call_signal(AppHandle app, std::string_view group_id, std::string_view sender_id,
                                    std::string_view sender_name, std::string_view call_id, std::string_view kind,
                                    std::string_view data) {
  // A refused signal touches nothing: no event, no ring, no log line.
  if (!is_call_kind(kind) || call_id.size() > kMaxCallIdBytes || data.size() > kMaxCallDataBytes) {
    return Unexpected{std::string(kBadCallSignal)};
  }
  CallSignalEvent event{std::string(group_id),
                        std::string(sender_id),
                        groups::device_display_name(app.state, sender_id, sender_name),
                        std::string(call_id),
                        std::string(kind),
                        std::string(data)};
  const bool ring = kind == "ring";
  RingState& seat = app.state.module_state<RingState>();
  {
    std::lock_guard lock(seat.mu);
    if (ring) {
      seat.ring = PendingRing{event, seat.clock()};
    } else if (seat.ring && seat.ring->event.call_id == call_id) {
      seat.ring.reset();
    }
  }
  if (ring) {
    const bool on_screen = app.state.module_state<ScreenPresenceState>().app_on_screen.load(std::memory_order_relaxed);
    append_call_diag(app.state, text::first_chars(call_id, 8) + " ring from " + event.from_name +
                                    " (app on screen: " + (on_screen ? "true" : "false") + ")");
    app.shell.show_main_window();
    // The same picture for audio and video calls.
    emit_pet_event(app.shell, "call", event.from_name, "📞");
  }
  if (auto error = app.shell.emit_to(kMainWindow, "call-signal", serialize_call_signal_event(event))) {
    return Unexpected{std::move(*error)};
  }
  return {};
}

std::optional<CallSignalEvent> take_pending_ring(AppState& state, std::chrono::milliseconds life) {
  RingState& seat = state.module_state<RingState>();
  std::optional<PendingRing> taken;
  std::chrono::steady_clock::time_point now;
  {
    std::lock_guard lock(seat.mu);
    taken = std::exchange(seat.ring, std::nullopt);
    now = seat.clock();
  }
  if (!taken || now - taken->at >= life) return std::nullopt;
  return std::move(taken->event);
}

asio::awaitable<TextResult<void>> call_signal(AppHandle app, std::string group, std::string to, std::string call_id,
                                              std::string kind, std::string data) {
  // The receiving device checks the signal; the sender only finds the member.
  auto targets = groups::group_send_targets(app.state, group);
  auto target = std::ranges::find_if(targets, [&](const groups::SendTarget& t) { return t.device_id == to; });
  if (target == targets.end()) co_return Unexpected{std::string(kMemberNotFound)};
  auto frame = std::make_shared<const proto::Frame>(
      proto::Frame{msg::Call{app.state.me, std::move(call_id), std::move(kind), std::move(data)}, {}});
  co_return co_await groups::sealed_send(app, std::move(*target), std::move(frame));
}

}  // namespace qf::app::calls
