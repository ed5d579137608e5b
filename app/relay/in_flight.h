// The deliveries one relay connection is handling: their places, and their
// end with the connection.
//
// The read loop takes a place for each delivery before it starts the
// delivery's task: at most kMaxDeliveriesInFlight places, holding at most
// kDeliveryBytesInFlight together (relay.h), a delivery larger than that
// only when no other is handled. The task gives its place back as it ends,
// which wakes a read loop waiting for one. When the connection ends, every
// task still running is told (ended()) and cancelled, so nothing it left
// outlives it for long.
//
//   auto place = in_flight->take(bytes);     // none: no place now
//   co_await (task || in_flight->ended());   // in the delivery's task
//
// Thread safety: every member may be called from any thread; the delivery
// tasks run on strands of their own. The object lives as long as the
// connection and the last place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/state/signals.h"

namespace qf::app::relay {

class DeliveriesInFlight : public std::enable_shared_from_this<DeliveriesInFlight> {
 public:
  DeliveriesInFlight(std::size_t most, std::uint64_t most_bytes) : most_(most), most_bytes_(most_bytes) {}
  DeliveriesInFlight(const DeliveriesInFlight&) = delete;
  DeliveriesInFlight& operator=(const DeliveriesInFlight&) = delete;

  // One delivery's place and bytes, given back when it goes.
  class Place {
   public:
    Place(Place&& other) noexcept : owner_(std::move(other.owner_)), bytes_(other.bytes_) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class DeliveriesInFlight;
    Place(std::shared_ptr<DeliveriesInFlight> owner, std::uint64_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
    std::shared_ptr<DeliveriesInFlight> owner_;
    std::uint64_t bytes_;
  };

  // A place for a delivery of `bytes` when there is one now.
  std::optional<Place> take(std::uint64_t bytes);

  // Waits until a place is given back or `limit` passed (or the wait is
  // cancelled); the caller looks again with take(). A place given back while
  // nobody waited wakes the next wait at once.
  asio::awaitable<void> freed(std::chrono::milliseconds limit);

  // The connection ended: ended() returns in every task, now and later.
  void end();
  // Returns once end() was called, or when the wait is cancelled (its task
  // ended first).
  asio::awaitable<void> ended();

  // Places taken now.
  std::size_t count() const;

 private:
  void give_back(std::uint64_t bytes);

  const std::size_t most_;
  const std::uint64_t most_bytes_;
  mutable std::mutex mu_;
  std::size_t count_ = 0;    // under mu_
  std::uint64_t bytes_ = 0;  // under mu_
  bool ended_ = false;       // under mu_
  WakeSignal freed_;
  BroadcastSignal ended_signal_;
};

}  // namespace qf::app::relay
