// Runs a coroutine on another executor (a strand of its own, say) and waits
// for it, passing the caller's cancellation on to it on that executor.
//
//   auto reason = co_await await_on(strand, run_session(...));
//
// A plain `co_await co_spawn(ex, op, use_awaitable)` forwards a cancellation
// on the thread that emits it, straight into the slots of whatever `op` is
// waiting on, while `op` itself runs on `ex`: the two race, and a shutdown's
// cancellation can be lost (the task then waits out its whole wait). Here the
// caller's cancellation is posted to `ex` and emitted there.
#pragma once

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::async {

template <class T, class Executor>
asio::awaitable<T> await_on(Executor ex, asio::awaitable<T> op) {
  // Shared with the forwarding handler, which can outlive this frame in the
  // caller's slot, and with a posted emission.
  auto inner = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([ex, inner](asio::cancellation_type type) {
      asio::post(ex, [inner, type] { inner->emit(type); });
    });
  }
  // Named rather than a temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  auto token = asio::bind_cancellation_slot(inner->slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(ex, std::move(op), token);
}

}  // namespace qf::async
