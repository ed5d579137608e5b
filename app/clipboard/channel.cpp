/*
 * Carries requests from many threads to the clipboard thread and brings each answer back. A
 * requester creates a reply state, queues a request holding its sending half, then sleeps on the
 * condition variable until a value, a closed reply or the deadline. Senders and receiver share one
 * ChannelState, whose mutex guards the queue, the sender count and the end flags. Each reply has
 * its own mutex, so answering one request never holds up the queue. Dropping a request at any
 * point closes its reply and wakes its requester.
 */
#include "app/clipboard/channel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace qf::app::clipboard {
namespace detail {

template <class T>
struct ReplyState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool waiter_gone = false;
};

// The queue and a descriptor that is readable while the queue holds a
// request or the last sender has left. Both change only under `mu`.
struct ChannelState {
  std::mutex mu;
  std::deque<ClipboardRequest> queue;
  int senders = 0;
  bool receiver_gone = false;
  bool closed = false;  // close_channel(): no request is taken any more
  int fd = -1;
  // Mirrors whether the eventfd counter is nonzero, so the descriptor is touched only on a real
  // change.
  bool signalled = false;

  ChannelState() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ChannelState() {
    if (fd >= 0) ::close(fd);
  }

  // REQUIRES: mu held.
  void set_readable(bool readable) {
    // Skipping repeats keeps the counter at 0 or 1. Three sends in a row write once, and a single
    // read clears it.
    if (readable == signalled || fd < 0) return;
    if (readable) {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    } else {
      std::uint64_t drained = 0;
      (void)!::read(fd, &drained, sizeof drained);
    }
    signalled = readable;
  }
};

}  // namespace detail

template <class T>
ReplySender<T>& ReplySender<T>::operator=(ReplySender&& other) noexcept {
  // The reply held so far is closed first, so its waiter is released rather than left to its
  // deadline.
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
ReplySender<T>::~ReplySender() {
  close();
}

template <class T>
void ReplySender<T>::close() {
  if (!state_) return;
  {
    // The flag changes under the mutex the waiter checks it with; otherwise the wake-up could fall
    // between its check and its sleep and be lost.
    std::lock_guard lock(state_->mu);
    state_->sender_gone = true;
  }
  state_->cv.notify_all();
  state_.reset();
}

template <class T>
bool ReplySender<T>::send(T value) {
  if (!state_) return false;
  bool delivered;
  {
    std::lock_guard lock(state_->mu);
    // Decided under the lock that wait_reply() holds when it gives up, so true means the waiter
    // will pick the value up.
    delivered = !state_->waiter_gone && !state_->value;
    if (delivered) state_->value = std::move(value);
  }
  // Wakes the waiter and drops the state, so a second send() returns false.
  close();
  return delivered;
}

// The template's members are defined in this source file, so an answer type used elsewhere needs
// its instantiation here.
template class ReplySender<WriteOutcome>;
template class ReplySender<ReadOutcome>;

ClipboardSender::ClipboardSender(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

ClipboardSender::ClipboardSender(const ClipboardSender& other) : ClipboardSender(other.state_) {}

ClipboardSender& ClipboardSender::operator=(const ClipboardSender& other) {
  if (this != &other) {
    release();
    // The temporary counts itself as a new sender, and the move assignment takes over that count
    // without changing it.
    if (other.state_) *this = ClipboardSender(other.state_);
  }
  return *this;
}

// A move hands over the existing count: the source is left null, and its release() does nothing.
ClipboardSender::ClipboardSender(ClipboardSender&& other) noexcept : state_(std::move(other.state_)) {}

ClipboardSender& ClipboardSender::operator=(ClipboardSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ClipboardSender::~ClipboardSender() { release(); }

void ClipboardSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    // The last sender wakes a polling receiver, which would otherwise never learn that the channel
    // ended.
    if (--state_->senders == 0) state_->set_readable(true);
  }
  state_.reset();
}

bool ClipboardSender::send(ClipboardRequest request) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  if (state_->receiver_gone || state_->closed) return false;
  state_->queue.push_back(std::move(request));
  state_->set_readable(true);
  return true;
}

void ClipboardSender::close_channel() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->set_readable(true);
}

ClipboardReceiver::ClipboardReceiver(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {}
ClipboardReceiver::ClipboardReceiver(ClipboardReceiver&&) noexcept = default;
ClipboardReceiver& ClipboardReceiver::operator=(ClipboardReceiver&& other) noexcept {
  if (this != &other) {
    shut();
    state_ = std::move(other.state_);
  }
  return *this;
}

ClipboardReceiver::~ClipboardReceiver() { shut(); }

void ClipboardReceiver::shut() {
  if (!state_) return;
  // Requests are moved out and destroyed after the lock is released, because their destructors
  // lock reply states and wake waiting threads.
  std::deque<ClipboardRequest> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
  }
  // Dropping the requests closes their replies: their senders stop waiting.
  dropped.clear();
  state_.reset();
}

ClipboardReceiver::Poll ClipboardReceiver::try_receive() {
  std::lock_guard lock(state_->mu);
  // Tested before the queue, so a closed channel hands out nothing more. The descriptor stays
  // readable, and each later poll ends at once.
  if (state_->closed) return Closed{};  // waiting requests go with the receiver
  if (!state_->queue.empty()) {
    ClipboardRequest r = std::move(state_->queue.front());
    state_->queue.pop_front();
    // Taking one of two requests leaves the descriptor readable; taking the last clears it, unless
    // no sender remains and Closed must still be noticed.
    state_->set_readable(!state_->queue.empty() || state_->senders == 0);
    return r;
  }
  // Reached only with an empty queue: requests sent before the last sender left are still
  // delivered first.
  if (state_->senders == 0) return Closed{};
  state_->set_readable(false);
  return Empty{};
}

int ClipboardReceiver::notify_fd() const { return state_->fd; }

std::pair<ClipboardSender, ClipboardReceiver> make_clipboard_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  // The sender is counted before the receiver can poll, so a new channel does not look ended.
  return {ClipboardSender(state), ClipboardReceiver(state)};
}

namespace {

template <class T>
std::optional<T> wait_reply(const std::shared_ptr<detail::ReplyState<T>>& st, std::chrono::milliseconds timeout) {
  std::unique_lock lock(st->mu);
  // The condition is tested before sleeping too, so an answer that arrived before the wait began
  // is returned immediately.
  st->cv.wait_for(lock, timeout, [&] { return st->value.has_value() || st->sender_gone; });
  // Set under the same lock as the final look at the value: a later answer is refused by
  // ReplySender::send().
  st->waiter_gone = true;
  return std::move(st->value);
}

}  // namespace

WriteOutcome clipboard_write_if_ready(const ClipboardSender* tx, ClipContent content, bool broadcast) {
  if (tx == nullptr) return Error::cancelled(std::string(kErrNotReady));
  return clipboard_write(*tx, std::move(content), broadcast);
}

namespace {

WriteOutcome send_write(const ClipboardSender& tx, ClipContent content, bool broadcast,
                        std::optional<EncodedPicture> encoded, std::chrono::milliseconds timeout) {
  auto st = std::make_shared<detail::ReplyState<WriteOutcome>>();
  if (!tx.send(WriteRequest{std::move(content), broadcast, ReplySender<WriteOutcome>(st), std::move(encoded)})) {
    return Error::cancelled(std::string(kErrThreadStopped));
  }
  auto answer = wait_reply(st, timeout);
  // No value means the deadline passed or the request was dropped unanswered; both give this
  // error.
  if (!answer) return Error::timeout(std::string(kErrNoResponse));
  return std::move(*answer);
}

}  // namespace

WriteOutcome clipboard_write(const ClipboardSender& tx, ClipContent content, bool broadcast,
                             std::chrono::milliseconds timeout) {
  if (std::holds_alternative<ClipPicture>(content)) return Error::invalid_argument(std::string(kErrNotDecoded));
  return send_write(tx, std::move(content), broadcast, std::nullopt, timeout);
}

WriteOutcome clipboard_write_encoded(const ClipboardSender& tx, ClipPicture picture, EncodedPicture encoded,
                                     bool broadcast, std::chrono::milliseconds timeout) {
  return send_write(tx, ClipContent{std::move(picture)}, broadcast, std::move(encoded), timeout);
}

ReadOutcome clipboard_read(const ClipboardSender& tx, std::chrono::milliseconds timeout) {
  auto st = std::make_shared<detail::ReplyState<ReadOutcome>>();
  // A refused request is destroyed inside send(), so there is no answer to wait for.
  if (!tx.send(ReadRequest{ReplySender<ReadOutcome>(st)})) return Error::cancelled(std::string(kErrThreadStopped));
  auto answer = wait_reply(st, timeout);
  if (!answer) return Error::timeout(std::string(kErrNoResponse));
  return std::move(*answer);
}

}  // namespace qf::app::clipboard
