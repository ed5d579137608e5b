// The check every test executable and test program makes after its stop:
// a thread that was joined is gone, one left running is named.
#include "support/thread_count.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

namespace qf::test {
namespace {

using namespace std::chrono_literals;

TEST(ThreadsLeftRunning, AJoinedThreadIsGoneAndOneLeftRunningIsNamed) {
  const int before = process_thread_count();
  for (int i = 0; i < 200; ++i) {
    std::thread joined([] {});
    joined.join();
    ASSERT_EQ(threads_left_running(before), "") << "round " << i;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  std::thread left([&] {
    pthread_setname_np(pthread_self(), "qf-left-behind");
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  const std::string report = threads_left_running(before, 50ms);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  left.join();
  EXPECT_NE(report.find("1 thread(s) still running after stop:"), std::string::npos) << report;
  EXPECT_NE(report.find("qf-left-behind"), std::string::npos) << report;
  EXPECT_EQ(threads_left_running(before), "");
}

}  // namespace
}  // namespace qf::test
