// The hops onto a device's blocking pool, its transfer lane and its picture
// lanes: work that may block (file reads and writes, clipboard calls,
// process runs, proof of work, the work of a received picture) leaves the
// network threads this way and hands its result back to the coroutine that
// waits for it.
//
// Thread safety: any number of hops may run at once, from any coroutine of
// the device's runtime.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "app/runtime/runtime.h"
#include "app/runtime/sender_turns.h"
#include "app/state/gate.h"
#include "core/result.h"

namespace qf::app {

namespace detail {

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// Wrapped in an optional: the spawn needs a default-constructible result. A
// plain function template, not a lambda: g++ 12 mishandles the captures of
// coroutine lambdas.
template <class F, class R>
asio::awaitable<std::optional<BlockingValue<R>>> run_blocking_job(F job) {
  std::optional<BlockingValue<R>> out;
  if constexpr (std::is_void_v<R>) {
    job();
    out.emplace();
  } else {
    out.emplace(job());
  }
  co_return out;
}

template <class F, class R>
asio::awaitable<R> on_pool(asio::thread_pool& pool, F job) {
  auto done = co_await asio::co_spawn(pool.get_executor(), run_blocking_job<F, R>(std::move(job)), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*done);
}

// A picture lane's job: one not yet begun when shutdown starts is dropped
// (a picture's work may take seconds, and a quit must not wait for the ones
// that had not begun).
template <class F, class R>
auto picture_job(Runtime& runtime, F job) {
  return [&runtime, job = std::move(job)]() mutable -> R {
    if (runtime.stopping()) throw std::system_error(asio::error::operation_aborted);
    return job();
  };
}

}  // namespace detail

// Runs `job` (a callable returning R) on the runtime's blocking pool and
// resumes the caller with its result. An exception the job throws, or the
// cancellation of the wait, is thrown to the caller. Pass a named job
// (`auto job = [...] {...}; co_await on_blocking_pool(app.runtime,
// std::move(job));`): g++ 12 destroys a lambda written as a temporary inside
// a co_await expression twice.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_blocking_pool(Runtime& runtime, F job) {
  return detail::on_pool<F, R>(runtime.blocking(), std::move(job));
}

// on_blocking_pool on the transfer lane, for a short file step that a
// network transfer waits on before it goes on (a piece of an arriving file
// written out): a long job on the blocking pool (a clipboard write may hold
// a thread for 20 s) must never count against the transfer's deadline.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_transfer_lane(Runtime& runtime, F job) {
  return detail::on_pool<F, R>(runtime.transfer_lane(), std::move(job));
}

// on_blocking_pool on the small-picture lane, for the work of one small
// picture (decoding, resizing, encoding, and what is stored with it).
// `sender` names whose turn it takes (app/pictures: what the sender cannot
// choose, such as its address), read when the result is awaited (it must
// live until then). The job first waits
// for its turn, holding no thread (SenderTurns: the lane's one thread goes
// round the senders with pictures waiting, each sender's pictures in the
// order they came), so a member who sends many pictures at once keeps only
// their own waiting: another member's picture waits for the one under way
// and at most one picture of each sender before it in the round. It takes
// no share of the pixel budget: that lane's one thread works one small
// picture at a time. A job not yet begun when shutdown starts is dropped:
// the caller gets operation_aborted, as for a cancelled wait, whose place
// in the turns is given up.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_small_picture_lane(Runtime& runtime, std::string_view sender, F job) {
  auto guarded = detail::picture_job<F, R>(runtime, std::move(job));
  SenderTurns::Turn turn = co_await runtime.small_picture_turns().take(sender);
  co_return co_await detail::on_pool<decltype(guarded), R>(runtime.small_picture_lane(), std::move(guarded));
}

// on_small_picture_lane on the large-picture lane, for a picture that
// decodes to more than the small lane takes: in turns per sender as there,
// then the job takes `share` bytes of the runtime's pixel budget (a share
// above the whole budget is cut to it, so it runs alone), keeps them until
// it is done, and is worked on the lane's thread.
// The turn comes first and is held while the share is waited for: the lane
// has one place per thread, so a picture with its turn finds a thread free
// once it has its share; a sender's later pictures never pass its picture
// that waits for budget; and the budget is waited for by at most one
// picture per thread, in the order their turns came. With more than one
// thread, the places other than the one waiting go round the senders
// meanwhile, and the pictures given them wait for the budget behind it
// rather than take budget it waits for: letting a smaller picture pass one
// that does not fit would let a steady stream of them keep a large picture
// waiting for ever. So a picture waits at most for the pictures that hold a
// place when its turn comes (the lane's threads) to be done, besides its
// turn.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_large_picture_lane(Runtime& runtime, std::string_view sender, std::uint64_t share, F job) {
  auto guarded = detail::picture_job<F, R>(runtime, std::move(job));
  SenderTurns::Turn turn = co_await runtime.picture_turns().take(sender);
  // Given back before the turn (locals go in reverse order), so the next
  // picture in turn finds the budget free.
  AsyncGate::Hold hold = co_await runtime.pixel_budget().enter(share);
  co_return co_await detail::on_pool<decltype(guarded), R>(runtime.picture_lane(), std::move(guarded));
}

// The picture lane for a picture whose decoded pixels take `pixel_bytes`:
// the small-picture lane when they fit in runtime.small_picture_bytes(),
// else the large-picture lane with `pixel_bytes` as the budget share. So a
// member who sends large, slow pictures keeps every other member's small
// ones waiting for no more than those small ones take, whatever the order
// they came in, and the callers need tell nothing but the sender and the
// size. Each kind of picture keeps to its own threads, whose buffers they
// find warm.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_picture_lane(Runtime& runtime, std::string_view sender, std::uint64_t pixel_bytes, F job) {
  if (pixel_bytes <= runtime.small_picture_bytes()) {
    return on_small_picture_lane<F, R>(runtime, sender, std::move(job));
  }
  return on_large_picture_lane<F, R>(runtime, sender, pixel_bytes, std::move(job));
}

// on_blocking_pool for a caller that answers someone else (an agent, the
// assistant's reply): an exception the job throws, or the cancellation of
// the wait, comes back as its description instead of ending the caller.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<TextResult<R>> blocking_job_result(Runtime& runtime, F job) {
  std::string failure;
  try {
    co_return co_await on_blocking_pool(runtime, std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Unexpected<std::string>{std::move(failure)};
}

}  // namespace qf::app
