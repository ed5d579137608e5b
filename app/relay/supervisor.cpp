// The relay supervisor: one connection after the other, with back-off.
#include <algorithm>
#include <map>
#include <utility>

#include "app/relay/queue.h"
#include "app/relay/relay.h"
#include "core/log/log.h"

namespace qf::app::relay {
namespace {

RelaySeams seams_of(AppState& state) {
  RelaySeams seams = *relay_state(state).seams.lock();
  if (!seams.wait) {
    seams.wait = [](WakeSignal& signal, std::chrono::milliseconds limit) { return signal.async_wait(limit); };
  }
  return seams;
}

// After a connection ended: nothing can be sent any more, and every request
// waiting for an answer learns at once that none will come. The sender goes
// first, so that no new request slips in after the slots were failed.
void clear_link(AppState& state) {
  RelaySender sender;
  {
    auto tx = relay_state(state).relay_tx.lock();
    if (tx->has_value()) sender = std::move(**tx);
    tx->reset();
  }
  sender.reset();
  std::map<std::string, RelayReplySlot> waiting;
  {
    auto pending = relay_state(state).relay_pending.lock();
    waiting.swap(*pending);
  }
  for (auto& [id, slot] : waiting) {
    if (slot) slot->complete(std::string(transport::kRelayDropped));
  }
}

}  // namespace

asio::awaitable<void> relay_supervisor(AppHandle app) {
  const Timings timings = app.options.timings;
  auto& log = log::get("relay");
  auto backoff = timings.relay_backoff_first;
  for (;;) {
    const RelaySeams seams = seams_of(app.state);
    bool enabled = false;
    std::string address;
    std::string fingerprint;
    std::string secret;
    {
      auto config = app.state.config.lock();
      enabled = config->relay_enabled;
      address = config->relay_addr;
      fingerprint = config->relay_fingerprint;
      secret = config->relay_secret;
    }
    set_relay_status(app.state, app.shell, enabled, false, address, std::nullopt);
    if (!enabled) {
      co_await seams.wait(relay_state(app.state).relay_notify, timings.relay_idle_period);
      continue;
    }

    const auto start = seams.now();
    std::string reason = co_await relay_session(app, address, std::move(fingerprint), std::move(secret));
    log.info("relay: {}", log::escape_for_log(reason));
    clear_link(app.state);

    const bool still_enabled = app.state.config.lock()->relay_enabled;
    set_relay_status(app.state, app.shell, still_enabled, false, address,
                     still_enabled ? std::optional<std::string>(reason) : std::nullopt);
    if (!still_enabled) continue;

    // A clock that went backwards counts as a connection of no length.
    const auto lasted = std::max(seams.now() - start, std::chrono::steady_clock::duration::zero());
    if (lasted > timings.relay_backoff_reset) backoff = timings.relay_backoff_first;
    co_await seams.wait(relay_state(app.state).relay_notify, backoff);
    backoff = std::min(backoff * 2, timings.relay_backoff_max);
  }
}

}  // namespace qf::app::relay
