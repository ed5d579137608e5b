// Runs several coroutines at once and waits until every one has ended.
//
//   auto verdicts = co_await run_all(executor, std::move(probes));
//
// Each runs on a strand of its own made from `ex`. The caller's cancellation
// is posted to each one's strand and emitted there (emitting it on the
// caller's thread would race with the child; see await_on.h), and the wait
// still lasts until each has ended: nothing started here outlives the
// caller, so a shutdown that cancels the caller waits for all of them. A
// coroutine that ends with an exception leaves its result empty.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::async {

template <class T>
asio::awaitable<std::vector<std::optional<T>>> run_all(asio::any_io_executor ex,
                                                       std::vector<asio::awaitable<T>> ops) {
  struct Child {
    explicit Child(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // emitted on `strand` only
  };
  using Done = asio::experimental::concurrent_channel<void(std::error_code, std::size_t)>;
  struct Shared {
    Shared(const asio::any_io_executor& ex, std::size_t n) : done(ex, n == 0 ? 1 : n), results(n) {}
    Done done;  // one buffered report per child, so a report never waits
    std::vector<std::optional<T>> results;  // slot i written by child i before its report
    std::vector<std::shared_ptr<Child>> children;
    std::atomic<bool> cancelled{false};  // the caller's cancellation was passed on
  };
  const std::size_t n = ops.size();
  auto shared = std::make_shared<Shared>(ex, n);
  for (std::size_t i = 0; i < n; ++i) shared->children.push_back(std::make_shared<Child>(ex));
  if (n == 0) co_return std::move(shared->results);

  // Passed on once: a second emission would reach whatever a child awaits
  // while it winds up after the first.
  auto cancel_all = [shared](asio::cancellation_type type) {
    if (shared->cancelled.exchange(true)) return;
    for (auto& child : shared->children) {
      asio::post(child->strand, [child, type] { child->signal.emit(type); });
    }
  };
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = state.slot();

  for (std::size_t i = 0; i < n; ++i) {
    auto report = [shared, i](std::exception_ptr failure, T value) {
      if (!failure) shared->results[i] = std::move(value);
      shared->done.try_send(std::error_code{}, i);
    };
    auto token = asio::bind_cancellation_slot(shared->children[i]->signal.slot(), std::move(report));
    asio::co_spawn(shared->children[i]->strand, std::move(ops[i]), std::move(token));
  }
  // The waits below must neither throw because the caller is cancelled nor
  // take the caller's slot (which forwards the cancellation to the children).
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto wait = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable));
  for (std::size_t i = 0; i < n; ++i) {
    // Asio empties the caller's slot whenever one of its waits completes,
    // whichever slot that wait was bound to: the forwarding handler is put
    // back before each wait, or a cancellation after the first child's
    // report would reach none of the others. One that came while the
    // handler was not in place (before the first wait, or between two)
    // still counts.
    if (outer.is_connected()) outer.assign(cancel_all);
    if (state.cancelled() != asio::cancellation_type::none) cancel_all(asio::cancellation_type::terminal);
    auto [ec, index] = co_await shared->done.async_receive(wait);
    (void)ec;
    (void)index;
  }
  if (outer.is_connected()) outer.clear();
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return std::move(shared->results);
}

}  // namespace qf::async
