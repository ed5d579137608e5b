// An io_context run by several threads, for tests of code whose strands
// must not share a thread by accident.
#pragma once

#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qf::test {

class ThreadedIo : public ::testing::Test {
 protected:
  ThreadedIo() {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ThreadedIo() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace qf::test
