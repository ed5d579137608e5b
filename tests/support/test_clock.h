// A wall clock the test sets.
#pragma once

#include <atomic>
#include <memory>

#include "core/time/clock.h"

namespace qf::test {

// Starts at a fixed moment; copies share the time.
struct TestClock {
  std::shared_ptr<std::atomic<UnixMillis>> now = std::make_shared<std::atomic<UnixMillis>>(1'700'000'000'000);
  Clock clock() const {
    return [n = now] { return n->load(); };
  }
  void set(UnixMillis t) const { now->store(t); }
  void advance(UnixMillis d) const { now->fetch_add(d); }
};

}  // namespace qf::test
