// Turns between the devices that sent jobs to a lane of a few threads (the
// picture lanes): a lane that takes its jobs first come first served lets
// one member's flood of pictures keep every other member's picture waiting
// behind all of it; taken in turns, the flood waits on itself.
//
//   SenderTurns::Turn turn = co_await turns.take(sender);  // holds no thread
//   ... the job ...          // the place is given back when the turn goes
//
// The lane has a fixed number of places (its threads), each held by one
// turn from the moment it is given until the turn goes. A job that finds
// every place held waits for one. Each waiting job has a round: one past
// its sender's previous job (waiting, under way, or done in the round now
// going), and never one before the round now going. A place that frees goes
// to the waiting job of the lowest round, the earliest to come among equals.
// So a sender's own jobs keep their order; the senders with jobs waiting get
// one place each per round; and a sender that comes in while another's
// flood waits takes its place in the round now going, ahead of the flood's
// later jobs: its job waits for the turns already held and for at most one
// job of each sender that came before it in that round.
//
// A waiter holds no thread: its coroutine's handler is parked here and
// posted to its own executor when the place is its own. It leaves with its
// cancellation (a `||` with a timer, its task's end), giving its place in
// the queue up. close() (shutdown) sends every waiter, and every later
// take, away with operation_aborted; turns already held stay until they go.
// Not re-entrant: a holder that takes another turn of the same lane may wait
// for itself.
//
// Bounds: one record per waiting job, and one per sender with a job waiting,
// under way or done in the round now going; nothing else is kept.
//
// Thread safety: any thread. The turns must outlive every turn and waiter;
// close() must run while the executors of the waiters still exist (a parked
// handler holds its caller's coroutine frame: it must be handed back to its
// executor, never destroyed here after that executor is gone).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>

namespace qf::app {

class SenderTurns {
 public:
  // REQUIRES: places >= 1.
  explicit SenderTurns(unsigned places) : places_(places) {}
  SenderTurns(const SenderTurns&) = delete;
  SenderTurns& operator=(const SenderTurns&) = delete;

  // One place of the lane, held until it goes (or reset()).
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept
        : turns_(std::exchange(other.turns_, nullptr)), sender_(std::move(other.sender_)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        reset();
        turns_ = std::exchange(other.turns_, nullptr);
        sender_ = std::move(other.sender_);
      }
      return *this;
    }
    ~Turn() { reset(); }
    // Gives the place back at once.
    void reset();
    explicit operator bool() const { return turns_ != nullptr; }

   private:
    friend class SenderTurns;
    Turn(SenderTurns* turns, std::string sender) : turns_(turns), sender_(std::move(sender)) {}
    SenderTurns* turns_ = nullptr;
    std::string sender_;
  };

  // Waits for a place for a job of `sender` (whatever names it: for
  // pictures, what the sender cannot choose, app/pictures), in
  // turns with other senders (see above). Throws operation_aborted when the
  // wait is cancelled or the turns are closed.
  asio::awaitable<Turn> take(std::string_view sender);

  // Ends every wait and every later take with operation_aborted.
  void close();

  // How many places are held now (for tests).
  unsigned held() const;
  // How many jobs wait for a place now (for tests).
  std::size_t waiting() const;
  // How many senders are remembered now (for tests: the bound above).
  std::size_t senders() const;

 private:
  // A waiter's parked completion handler, whatever its type.
  class Parked {
   public:
    virtual ~Parked() = default;
    // Hands the handler to its own executor with the outcome: never runs
    // the waiter's coroutine on the caller's thread.
    virtual void finish(std::error_code ec, Turn turn) = 0;
  };

  template <class Handler>
  class ParkedHandler;

  struct Waiter {
    std::uint64_t id;     // also the order in which waiters came
    std::uint64_t round;
    std::unique_ptr<Parked> parked;
  };

  struct Sender {
    std::deque<Waiter> waiting;           // in the order they came; rounds rising
    unsigned under_way = 0;               // turns held
    std::optional<std::uint64_t> served;  // round of its last turn given
  };

  using Senders = std::map<std::string, Sender, std::less<>>;

  // The initiation of a wait.
  template <class Handler>
  void park(std::string sender, Handler handler);
  std::uint64_t new_id();
  // Gives the waiter a place at once when one is free, else queues it.
  void arrive(std::string sender, std::uint64_t id, std::unique_ptr<Parked> parked);
  // A cancelled waiter leaves the queue (nothing when it got its place).
  void leave(const std::string& sender, std::uint64_t id);
  // A turn went.
  void release(const std::string& sender);

  // REQUIRES: mu_ held. The next waiter in turn gets a free place; its
  // handler is returned for finishing once mu_ is released.
  std::unique_ptr<Parked> give_next(std::string& sender);
  // REQUIRES: mu_ held. The round of a new job of `s`.
  std::uint64_t round_of_next(const Sender& s) const;
  // REQUIRES: mu_ held. Moves the round on to `round` (never back) and
  // forgets the senders with nothing waiting or under way that had no turn
  // in it.
  void enter_round(std::uint64_t round);
  // REQUIRES: mu_ held. Forgets `it` when nothing of it is left to order.
  void forget_if_done(Senders::iterator it);

  const unsigned places_;
  mutable std::mutex mu_;
  bool closed_ = false;
  unsigned held_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t round_ = 0;  // the round of the last place given
  std::uint64_t next_id_ = 0;
  Senders senders_;
};

}  // namespace qf::app
