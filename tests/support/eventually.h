// Waiting for what another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qf::test {

// Asks `done` every 10 ms until it holds or `limit` has passed; the last
// answer decides. The limit only bounds a failure, so the default is wide
// enough for a slow machine shared with other work.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace qf::test
