// Deadlines for coroutine steps: one helper, so every network step is bounded
// the same way.
//
//   auto r = co_await with_deadline(read_frame(stream), 120s);
//   if (!r) ... r.error() is Error::timeout("deadline") when time ran out
//
// On expiry the step is cancelled through its cancellation slot and its
// partial work is abandoned; the caller then closes what the step used.
#pragma once

#include <chrono>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/result.h"

namespace qf::async {

// Runs `op` with a time limit. Result<T> steps keep their own error; plain
// steps are wrapped.
template <class T>
asio::awaitable<Result<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return Error::timeout("deadline");
  co_return std::move(std::get<0>(outcome));
}

template <class T>
asio::awaitable<Result<T>> with_deadline(asio::awaitable<Result<T>> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return Error::timeout("deadline");
  co_return std::move(std::get<0>(outcome));
}

inline asio::awaitable<Result<void>> with_deadline(asio::awaitable<void> op,
                                                   std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return Error::timeout("deadline");
  co_return Result<void>();
}

}  // namespace qf::async
