// Running one coroutine to its end on this thread, for tests of code that
// needs an executor but no threads of its own.
#pragma once

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace qf::test {

// Runs `body` (a coroutine function or an awaitable) on a fresh io_context
// until nothing is left to do; an exception thrown inside is rethrown here.
template <class F>
void run_coroutine(F&& body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::forward<F>(body), [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qf::test
