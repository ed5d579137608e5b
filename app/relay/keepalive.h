// When the relay writer owes the relay a keep-alive.
//
// The keep-alive is an ack {ok: true}; a relay that answers it answers with
// an ack of its own, which is how the connection learns early that the relay
// keeps its link alive (and from then on allows it only the shorter
// silence). So one is written right after the login, and then whenever a
// whole period has passed without a frame received from the relay and
// without a keep-alive of ours. What this device writes does not count: a
// device that sends a greeting every few seconds still has to hear from the
// relay, or it would never notice a relay that stopped reading and
// answering.
//
// Thread safety: a plain value; the writer and the read loop of one
// connection share it on the connection's strand.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace qf::app::relay {

class KeepAliveRule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeepAliveRule(Clock::duration period) : period_(period) {}

  // A whole frame arrived from the relay at `at`.
  void received(Clock::time_point at) { received_ = std::max(received_.value_or(at), at); }
  // A keep-alive was written at `at`.
  void sent(Clock::time_point at) { sent_ = std::max(sent_.value_or(at), at); }

  // The instant the next keep-alive is due: at once until the first one was
  // written, then one period after the later of the last frame received and
  // the last keep-alive written.
  Clock::time_point due() const {
    if (!sent_) return Clock::time_point::min();
    return std::max(*sent_, received_.value_or(*sent_)) + period_;
  }

  bool due_at(Clock::time_point now) const { return now >= due(); }

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> received_;
  std::optional<Clock::time_point> sent_;
};

}  // namespace qf::app::relay
