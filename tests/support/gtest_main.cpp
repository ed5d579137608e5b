#include <iostream>

#include <asio/system_context.hpp>
#include <asio/system_executor.hpp>
#include <gtest/gtest.h>

#include "support/thread_count.h"

// Every test joins the threads it starts: one still running when the tests
// are done is a fault of its own, and the leak check at exit must not meet
// threads that are still ending.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  // Asio runs a future's completion on a pool of its own, made at the first
  // use and otherwise ended only after main returns, just before the leak
  // check: it ends here instead, so that its threads are gone by then.
  asio::system_context& system = asio::system_executor().context();
  system.stop();
  system.join();
  if (const auto left = qf::test::threads_left_running(); !left.empty()) {
    std::cerr << "test executable: " << left << "\n";
    return 1;
  }
  return code;
}
