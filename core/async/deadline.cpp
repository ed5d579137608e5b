#include "core/async/deadline.h"

#include <atomic>

#include <asio/execution/context.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::async {
namespace {

// The count of deadlines that ran out, one per execution context, so that
// two runtimes in one process keep theirs apart.
class RunOutCount : public asio::execution_context::service {
 public:
  using key_type = RunOutCount;
  static inline asio::execution_context::id id;
  explicit RunOutCount(asio::execution_context& context) : asio::execution_context::service(context) {}
  std::atomic<std::uint64_t> count{0};

 private:
  void shutdown() override {}
};

}  // namespace

std::uint64_t deadlines_run_out(asio::execution_context& context) {
  return asio::use_service<RunOutCount>(context).count.load();
}

namespace detail {

// The first of the two to end without an exception wins; the other is
// cancelled and waited for before this returns.
asio::awaitable<bool> ended_in_time(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return true;
  auto executor = co_await asio::this_coro::executor;
  ++asio::use_service<RunOutCount>(asio::query(executor, asio::execution::context)).count;
  co_return false;
}

}  // namespace detail
}  // namespace qf::async
