// The hops onto a device's blocking pool and its transfer lane: work that
// may block (file reads and writes, clipboard calls, process runs, proof of
// work) leaves the network threads this way and hands its result back to
// the coroutine that waits for it.
//
// Thread safety: any number of hops may run at once, from any coroutine of
// the device's runtime.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "app/runtime/runtime.h"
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

// on_blocking_pool on a picture lane, for the work of one picture another
// device sent (decoding, resizing, encoding, and what is stored with it).
// `pixel_bytes` is what the picture's header says it decodes to
// (image::decoded_size_bound), and it chooses the lane:
//  - a small picture (at most runtime.small_picture_bytes()) goes to the
//    small-picture lane, where it waits only for other small pictures, each
//    quick to work; it takes no share of the pixel budget, since that
//    lane's one thread works one at a time;
//  - a larger one first takes `pixel_bytes` of the runtime's pixel budget,
//    waiting its turn without holding a thread (a share above the whole
//    budget is cut to it), keeps them until the job is done, and is worked
//    on the picture lane.
// So a member who sends large, slow pictures keeps every other member's
// small ones waiting for no more than those small ones take, whatever the
// order they came in; and the callers need tell nothing but the size. Each
// kind of picture keeps to one thread, whose buffers it finds warm. A job
// not yet begun when shutdown starts is dropped: the caller gets
// operation_aborted, as for a cancelled wait.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_picture_lane(Runtime& runtime, std::uint64_t pixel_bytes, F job) {
  auto guarded = [&runtime, job = std::move(job)]() mutable -> R {
    if (runtime.stopping()) throw std::system_error(asio::error::operation_aborted);
    return job();
  };
  if (pixel_bytes <= runtime.small_picture_bytes()) {
    co_return co_await detail::on_pool<decltype(guarded), R>(runtime.small_picture_lane(), std::move(guarded));
  }
  AsyncGate::Hold share = co_await runtime.pixel_budget().enter(pixel_bytes);
  co_return co_await detail::on_pool<decltype(guarded), R>(runtime.picture_lane(), std::move(guarded));
}

// ---- TEMPORARY: replaced by the turns-per-sender lanes ----
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_small_picture_lane(Runtime& runtime, std::string_view, F job) {
  return detail::on_pool<F, R>(runtime.small_picture_lane(), std::move(job));
}
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_large_picture_lane(Runtime& runtime, std::string_view, std::uint64_t share, F job) {
  AsyncGate::Hold held = co_await runtime.pixel_budget().enter(share);
  co_return co_await detail::on_pool<F, R>(runtime.picture_lane(), std::move(job));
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
