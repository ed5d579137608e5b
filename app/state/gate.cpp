#include "app/state/gate.h"

#include <chrono>

namespace qf::app {

AsyncGate::Hold::~Hold() {
  if (gate_ != nullptr) gate_->leave();
}

asio::awaitable<AsyncGate::Hold> AsyncGate::enter() {
  for (;;) {
    // Registered before the check, so a leave between the check and the
    // wait still wakes us.
    auto registration = left_.register_waiter();
    {
      std::lock_guard lock(mu_);
      if (!held_) {
        held_ = true;
        co_return Hold(this);
      }
    }
    (void)co_await registration.async_wait(std::chrono::seconds(1));
  }
}

bool AsyncGate::held() {
  std::lock_guard lock(mu_);
  return held_;
}

void AsyncGate::leave() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  left_.wake_all();
}

}  // namespace qf::app
