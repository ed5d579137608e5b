// Deadlines for coroutine steps: one helper, so every network step is bounded
// the same way.
//
//   auto r = co_await with_deadline(read_frame(stream), 120s);
//   if (!r) ... r.error() is Error::timeout("deadline") when time ran out
//
// On expiry the step is cancelled through its cancellation slot and its
// partial work is abandoned; the caller then closes what the step used. A
// step that fails by throwing ends the race at once, and its exception
// reaches the caller as it would without a deadline.
//
// The awaited results here are named before they are tested: g++ 12, which
// builds the program, reads a co_await inside an if's condition from a slot
// the coroutine never filled (scripts/coroutine_shapes.py lists the shapes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>

#include "core/result.h"

namespace qf::async {

// How many deadlines have run out so far on steps run on `context`. A test
// counts what a step cost in deadlines instead of timing it, which a loaded
// machine stretches.
std::uint64_t deadlines_run_out(asio::execution_context& context);

namespace detail {

// Runs `op` against a timer of `limit`; true when `op` ended first, and
// the exception of an `op` that threw is rethrown. The
// race of the two is one compiled function for every kind of step: Asio's
// race operators cost seconds of compile time for each result type they are
// instantiated with, so each typed step is first turned into a void one
// that keeps its result aside.
asio::awaitable<bool> ended_in_time(asio::awaitable<void> op, std::chrono::steady_clock::duration limit);

template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace detail

// Runs `op` with a time limit. Result<T> steps keep their own error; plain
// steps are wrapped.
template <class T>
asio::awaitable<Result<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  std::optional<T> out;
  const bool in_time = co_await detail::ended_in_time(detail::keep_result(std::move(op), out), limit);
  if (!in_time) co_return Error::timeout("deadline");
  co_return std::move(*out);
}

template <class T>
asio::awaitable<Result<T>> with_deadline(asio::awaitable<Result<T>> op, std::chrono::steady_clock::duration limit) {
  std::optional<Result<T>> out;
  const bool in_time = co_await detail::ended_in_time(detail::keep_result(std::move(op), out), limit);
  if (!in_time) co_return Error::timeout("deadline");
  co_return std::move(*out);
}

inline asio::awaitable<Result<void>> with_deadline(asio::awaitable<void> op,
                                                   std::chrono::steady_clock::duration limit) {
  const bool in_time = co_await detail::ended_in_time(std::move(op), limit);
  if (!in_time) co_return Error::timeout("deadline");
  co_return Result<void>();
}

}  // namespace qf::async
