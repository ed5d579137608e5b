/*
 * Holds at most one started decoder, guarded by one mutex; decoders are started and destroyed
 * outside the lock, so neither delays another caller.
 */
#include "app/pictures/decoder_spares.h"

#include <utility>

#include "core/log/log.h"

namespace qf::app::pictures {

Result<StartedDecoder> DecoderSpares::take(const std::string& program) {
  std::optional<StartedDecoder> spare;
  bool same_program = false;
  {
    std::lock_guard lock(mu_);
    // Swapped, not moved: a moved-from optional still holds a value, and refill would take it for
    // a waiting spare.
    spare.swap(spare_);
    same_program = program_ == program;
  }
  // A spare that fails these tests is dropped on return, after its replacement's start.
  if (spare && same_program && spare->process.running()) return std::move(*spare);
  return start_decoder(program);
}

void DecoderSpares::refill(const std::string& program) {
  {
    std::lock_guard lock(mu_);
    if (spare_ || closed_) return;
  }
  auto started = start_decoder(program);
  if (!started) {
    log::get("pictures").warn("picture decoder cannot start ahead: {}", started.error().detail());
    return;
  }
  std::lock_guard lock(mu_);
  // Another run's refill may have come first, or the quit began: this one
  // goes (killed and reaped as `started` goes, after the lock).
  if (spare_ || closed_) return;
  program_ = program;
  spare_ = std::move(*started);
}

void DecoderSpares::close_on_shutdown(Runtime& runtime) {
  {
    std::lock_guard lock(mu_);
    if (watching_) return;
    watching_ = true;
  }
  runtime.on_shutdown([this] { close(); });
}

void DecoderSpares::close() {
  std::optional<StartedDecoder> spare;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that empties the slot, so a refill still starting its decoder sees
    // it at its second check.
    closed_ = true;
    spare.swap(spare_);
  }
}

DecoderSpares& decoder_spares(AppState& state) { return state.module_state<DecoderSpares>(); }

}  // namespace qf::app::pictures
