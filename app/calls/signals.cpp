#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

using TimePoint = std::chrono::steady_clock::time_point;

struct PendingRing {
  CallSignalEvent event;
  TimePoint at;
};

// The call the page is busy with, as the signals both ways show it.
struct CallUnderWay {
  std::string id;
  std::string peer;  // the member device on the other end
  bool answered = false;
  TimePoint last;  // its last signal, either way
};

// The per-device slot of the last ring, with the clock that ages it, and
// what decides whether a ring raises the window.
struct RingState {
  std::mutex mu;
  std::optional<PendingRing> ring;
  MonoClock clock = [] { return std::chrono::steady_clock::now(); };
  std::optional<CallUnderWay> call;
  std::deque<std::string> rung;                          // call ids that rang, newest last
  std::vector<std::pair<std::string, TimePoint>> raised;  // member, its last raise; oldest first
};

bool is_call_end(std::string_view kind) { return kind == "hangup" || kind == "decline" || kind == "busy"; }

// Forgets the call under way once it went too long without a signal.
void age_call(RingState& seat, TimePoint now) {
  if (!seat.call) return;
  const auto life = seat.call->answered ? kAnsweredCallLife : kUnansweredCallLife;
  if (now - seat.call->last >= life) seat.call.reset();
}

// A signal between this device and `peer`: one of the call under way keeps
// it alive, answers it or ends it.
void follow_call(RingState& seat, std::string_view peer, std::string_view call_id, std::string_view kind,
                 TimePoint now) {
  age_call(seat, now);
  if (!seat.call || seat.call->id != call_id || seat.call->peer != peer) return;
  if (is_call_end(kind)) {
    seat.call.reset();
    return;
  }
  if (kind == "accept") seat.call->answered = true;
  seat.call->last = now;
}

// Whether a ring from `member` raises the window: only a call id that never
// rang here, while no call is under way, and not within kRingRaiseGap of
// that member's last raise. A new ring while no call is under way becomes
// the call under way, whether it raises the window or not.
bool ring_raises(RingState& seat, std::string_view member, std::string_view call_id, TimePoint now) {
  age_call(seat, now);
  if (std::find(seat.rung.begin(), seat.rung.end(), call_id) != seat.rung.end()) {
    follow_call(seat, member, call_id, "ring", now);
    return false;
  }
  if (seat.rung.size() >= kMaxRungCalls) seat.rung.pop_front();
  seat.rung.emplace_back(call_id);
  if (seat.call) return false;
  seat.call = CallUnderWay{std::string(call_id), std::string(member), false, now};
  auto last = std::find_if(seat.raised.begin(), seat.raised.end(), [&](const auto& r) { return r.first == member; });
  if (last != seat.raised.end()) {
    if (now - last->second < kRingRaiseGap) return false;
    seat.raised.erase(last);
  }
  if (seat.raised.size() >= kMaxRaisingMembers) seat.raised.erase(seat.raised.begin());
  seat.raised.emplace_back(std::string(member), now);
  return true;
}

// A signal this device sent: a ring places a call, an accept answers one
// (the one under way, or another the page took instead); any other kind
// follows the call under way.
void follow_sent_signal(AppState& state, std::string_view to, std::string_view call_id, std::string_view kind) {
  RingState& seat = state.module_state<RingState>();
  std::lock_guard lock(seat.mu);
  const TimePoint now = seat.clock();
  const bool ours = seat.call && seat.call->id == call_id && seat.call->peer == to;
  if (kind == "ring" || (kind == "accept" && !ours)) {
    seat.call = CallUnderWay{std::string(call_id), std::string(to), kind == "accept", now};
  } else {
    follow_call(seat, to, call_id, kind, now);
  }
}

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
                        groups::device_display_name(app.state, sender_id, clean_announced_name(sender_name)),
                        std::string(call_id),
                        std::string(kind),
                        std::string(data)};
  const bool ring = kind == "ring";
  bool raise = false;
  RingState& seat = app.state.module_state<RingState>();
  {
    std::lock_guard lock(seat.mu);
    const TimePoint now = seat.clock();
    if (ring) {
      seat.ring = PendingRing{event, now};
      raise = ring_raises(seat, sender_id, call_id, now);
    } else {
      if (seat.ring && seat.ring->event.call_id == call_id) seat.ring.reset();
      follow_call(seat, sender_id, call_id, kind, now);
    }
  }
  if (ring) {
    const bool on_screen = app.state.module_state<ScreenPresenceState>().app_on_screen.load(std::memory_order_relaxed);
    append_call_diag(app.state, text::first_chars(call_id, 8) + " ring from " + event.from_name +
                                    " (app on screen: " + (on_screen ? "true" : "false") + ")");
  }
  if (raise) {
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
  const bool end = is_call_end(kind);
  if (end) follow_sent_signal(app.state, to, call_id, kind);
  auto target = std::ranges::find_if(targets, [&](const groups::SendTarget& t) { return t.device_id == to; });
  if (target == targets.end()) co_return Unexpected{std::string(kMemberNotFound)};
  const std::string id = call_id;
  const std::string what = kind;
  auto frame = std::make_shared<const proto::Frame>(
      proto::Frame{msg::Call{app.state.me, std::move(call_id), std::move(kind), std::move(data)}, {}});
  auto sent = co_await groups::sealed_send(app, std::move(*target), std::move(frame));
  if (sent && !end) follow_sent_signal(app.state, to, id, what);
  co_return sent;
}

}  // namespace qf::app::calls
