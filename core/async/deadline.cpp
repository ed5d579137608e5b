#include "core/async/deadline.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::async::detail {

// The first of the two to end without an exception wins; the other is
// cancelled and waited for before this returns.
asio::awaitable<bool> ended_in_time(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0;
}

}  // namespace qf::async::detail
