/*
 * Shares a fixed number of places among senders by giving each job a round number. A wait goes
 * from take() through park() to arrive(), which hands over a free place at once or queues the
 * parked handler. A Turn that goes calls release(), which frees its place and lets give_next()
 * pick the next waiter; leave() and close() take waiters out without a place. One mutex guards all
 * the counters and records, and each path calls finish() on a handler only after letting that
 * mutex go.
 */
#include "app/runtime/sender_turns.h"

#include <algorithm>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::app {

template <class Handler>
class SenderTurns::ParkedHandler final : public Parked {
 public:
  explicit ParkedHandler(Handler handler) : handler_(std::move(handler)) {}
  void finish(std::error_code ec, Turn turn) override {
    auto executor = asio::get_associated_executor(handler_);
    // The handler is moved out, so finish() may be called only once. The turn travels inside the
    // posted function: if that is destroyed without running, the turn's destructor still gives the
    // place back.
    asio::post(executor, [handler = std::move(handler_), ec, turn = std::move(turn)]() mutable {
      handler(ec, std::move(turn));
    });
  }

 private:
  Handler handler_;
};

// The cancellation handler is in place before the waiter can be given a
// place: once it is queued, another thread may hand its handler on, and the
// slot must not be touched after that.
template <class Handler>
void SenderTurns::park(std::string sender, Handler handler) {
  const std::uint64_t id = new_id();
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    // Copies `sender`, since the string itself is moved into arrive() below.
    slot.assign([this, sender, id](asio::cancellation_type) { leave(sender, id); });
  }
  arrive(std::move(sender), id, std::make_unique<ParkedHandler<Handler>>(std::move(handler)));
}

asio::awaitable<SenderTurns::Turn> SenderTurns::take(std::string_view sender) {
  // Named, not written inside the co_await: g++ 12 destroys a lambda
  // written as a temporary there twice.
  auto initiation = [this](auto handler, std::string key) { park(std::move(key), std::move(handler)); };
  // The coroutine body starts only when awaited, so the caller's characters must live until then;
  // from here on the wait uses its own copy.
  std::string key(sender);
  Turn turn = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Turn)>(
      initiation, asio::use_awaitable, std::move(key));
  co_return turn;
}

void SenderTurns::Turn::reset() {
  if (turns_ == nullptr) return;
  // Clearing turns_ first makes a second reset(), or the destructor after a reset(), do nothing,
  // so one place is never released twice.
  std::exchange(turns_, nullptr)->release(sender_);
}

std::uint64_t SenderTurns::new_id() {
  std::lock_guard lock(mu_);
  return next_id_++;
}

std::uint64_t SenderTurns::round_of_next(const Sender& s) const {
  // With one place and round 0 going, A's first job gets round 0 and its next two get 1 and 2. B's
  // first job then also gets 0, and so goes before A's second.
  if (!s.waiting.empty()) return s.waiting.back().round + 1;
  // The maximum keeps a sender from saving up missed rounds: last served in round 0 while round 3
  // is going, it gets 3, not 1.
  if (s.served) return std::max(round_, *s.served + 1);
  return round_;
}

void SenderTurns::enter_round(std::uint64_t round) {
  if (round <= round_) return;
  round_ = round;
  // Steps on before the call, which may erase the record the iterator stood on.
  for (auto it = senders_.begin(); it != senders_.end();) forget_if_done(it++);
}

void SenderTurns::forget_if_done(Senders::iterator it) {
  const Sender& s = it->second;
  if (!s.waiting.empty() || s.under_way > 0) return;
  // One that had its turn in the round now going is kept: a job it sends
  // again belongs to the next round.
  if (s.served && *s.served >= round_) return;
  // Forgetting changes no later answer: served is below round_ here, so round_of_next() would give
  // round_ with or without the record.
  senders_.erase(it);
}

void SenderTurns::arrive(std::string sender, std::uint64_t id, std::unique_ptr<Parked> parked) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    parked->finish(asio::error::operation_aborted, Turn());
    return;
  }
  auto it = senders_.try_emplace(std::move(sender)).first;
  Sender& s = it->second;
  const std::uint64_t round = round_of_next(s);
  // A free place means nobody waits: every place that frees goes to the
  // next waiter at once.
  if (held_ < places_) {
    ++held_;
    ++s.under_way;
    s.served = round;
    // Comes after under_way is raised, which keeps this sender's own record, and so `it`, from
    // being erased.
    enter_round(round);
    std::string key = it->first;
    lock.unlock();
    parked->finish({}, Turn(this, std::move(key)));
    return;
  }
  s.waiting.push_back(Waiter{id, round, std::move(parked)});
  ++waiting_;
}

void SenderTurns::leave(const std::string& sender, std::uint64_t id) {
  std::unique_ptr<Parked> parked;
  {
    std::lock_guard lock(mu_);
    auto it = senders_.find(sender);
    if (it == senders_.end()) return;
    auto& waiting = it->second.waiting;
    auto w = std::find_if(waiting.begin(), waiting.end(), [id](const Waiter& one) { return one.id == id; });
    if (w == waiting.end()) return;  // given its place, or sent away by close()
    parked = std::move(w->parked);
    waiting.erase(w);
    --waiting_;
    forget_if_done(it);
  }
  parked->finish(asio::error::operation_aborted, Turn());
}

void SenderTurns::release(const std::string& sender) {
  std::unique_ptr<Parked> next;
  std::string next_sender;
  {
    std::lock_guard lock(mu_);
    // Lowered before give_next(), which hands out nothing while held_ has reached places_.
    --held_;
    auto it = senders_.find(sender);
    if (it != senders_.end()) {
      --it->second.under_way;
      forget_if_done(it);
    }
    next = give_next(next_sender);
  }
  if (next) next->finish({}, Turn(this, std::move(next_sender)));
}

std::unique_ptr<SenderTurns::Parked> SenderTurns::give_next(std::string& sender) {
  if (closed_ || waiting_ == 0 || held_ >= places_) return nullptr;
  auto best = senders_.end();
  for (auto it = senders_.begin(); it != senders_.end(); ++it) {
    // Comparing only the heads is enough, because rounds rise within each sender's queue. A record
    // without waiters may still be here for a held turn or for its served round.
    if (it->second.waiting.empty()) continue;
    const Waiter& head = it->second.waiting.front();
    if (best == senders_.end()) {
      best = it;
      continue;
    }
    const Waiter& chosen = best->second.waiting.front();
    if (head.round < chosen.round || (head.round == chosen.round && head.id < chosen.id)) best = it;
  }
  Sender& s = best->second;
  Waiter w = std::move(s.waiting.front());
  s.waiting.pop_front();
  --waiting_;
  ++held_;
  ++s.under_way;
  s.served = w.round;
  sender = best->first;
  enter_round(w.round);
  return std::move(w.parked);
}

void SenderTurns::close() {
  std::vector<std::unique_ptr<Parked>> sent_away;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto it = senders_.begin(); it != senders_.end();) {
      for (Waiter& w : it->second.waiting) sent_away.push_back(std::move(w.parked));
      it->second.waiting.clear();
      forget_if_done(it++);
    }
    // With closed_ set, turns still held only lower held_ when they go; no one is given their
    // places.
    waiting_ = 0;
  }
  for (auto& parked : sent_away) parked->finish(asio::error::operation_aborted, Turn());
}

unsigned SenderTurns::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t SenderTurns::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::size_t SenderTurns::senders() const {
  std::lock_guard lock(mu_);
  return senders_.size();
}

}  // namespace qf::app
