#include "core/async/deadline.h"

#include <atomic>
#include <exception>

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

namespace {

// The step with its exception kept aside. Asio's `||` lets a step that
// throws lose the race and goes on waiting for the other one, so a step that
// failed at once would otherwise be reported as a timeout, and only once the
// whole limit had passed.
asio::awaitable<void> keeping_failure(asio::awaitable<void> op, std::exception_ptr& failure) {
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

// The first of the two to end wins, the step also by failing; the other is
// cancelled and waited for before this returns. A step that failed rethrows
// its own exception here (a cancellation of the caller included).
asio::awaitable<bool> ended_in_time(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr failure;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (keeping_failure(std::move(op), failure) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) {
    if (failure) std::rethrow_exception(failure);
    co_return true;
  }
  auto executor = co_await asio::this_coro::executor;
  ++asio::use_service<RunOutCount>(asio::query(executor, asio::execution::context)).count;
  co_return false;
}

}  // namespace detail
}  // namespace qf::async
