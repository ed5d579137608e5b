// The clipboard thread's request channel: any thread asks, the clipboard
// thread answers, one request at a time in arrival order.
//
// The channel is unbounded with many senders and one receiver. It ends for
// the receiver when every sender is gone; a send fails once the receiver is
// gone. Each request carries its own one-shot reply, which the requester
// waits on with a deadline; an answer nobody waits for any more is dropped.
// The receiver offers a descriptor that is readable while a request waits or
// the channel has ended, so the clipboard thread can poll it together with
// its platform's events.
//
// Thread safety: senders and replies may be used from any thread; the
// receiver belongs to the clipboard thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "app/clipboard/content.h"
#include "app/clipboard/writer.h"

namespace qf::app::clipboard {

namespace detail {
struct ChannelState;
template <class T>
struct ReplyState;
}  // namespace detail

// The sending half of a one-shot answer. Sends at most once; destroying it
// unsent tells the waiter that no answer will come.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept;
  ~ReplySender();
  // False when the requester has stopped waiting (the answer is dropped).
  bool send(T value);

 private:
  void close();
  std::shared_ptr<detail::ReplyState<T>> state_;
};

struct WriteRequest {
  ClipContent content;
  bool broadcast = false;
  ReplySender<WriteOutcome> reply;
  // A picture's two forms, made by the picture decoder.
  std::optional<EncodedPicture> encoded;
};

struct ReadRequest {
  ReplySender<ReadOutcome> reply;
};

using ClipboardRequest = std::variant<WriteRequest, ReadRequest>;

class ClipboardSender {
 public:
  ClipboardSender(const ClipboardSender&);
  ClipboardSender& operator=(const ClipboardSender&);
  ClipboardSender(ClipboardSender&&) noexcept;
  ClipboardSender& operator=(ClipboardSender&&) noexcept;
  ~ClipboardSender();

  // Queues the request; false (request dropped) when the receiver is gone
  // or the channel was closed.
  bool send(ClipboardRequest request) const;

  // Ends the channel for every sender at once (shutdown: the state keeps a
  // sender for the life of the device): the thread's loop sees it closed and
  // returns; requests still waiting are dropped, so their requesters stop
  // waiting, and later sends are refused.
  void close_channel() const;

 private:
  friend std::pair<ClipboardSender, class ClipboardReceiver> make_clipboard_channel();
  explicit ClipboardSender(std::shared_ptr<detail::ChannelState> s);
  void release();
  std::shared_ptr<detail::ChannelState> state_;
};

class ClipboardReceiver {
 public:
  ClipboardReceiver(ClipboardReceiver&&) noexcept;
  ClipboardReceiver& operator=(ClipboardReceiver&&) noexcept;
  ~ClipboardReceiver();

  struct Closed {};
  struct Empty {};
  using Poll = std::variant<ClipboardRequest, Empty, Closed>;

  // The next request, Empty when none waits, Closed when none will come.
  Poll try_receive();
  // Readable while a request waits or after the last sender left.
  int notify_fd() const;

 private:
  friend std::pair<ClipboardSender, ClipboardReceiver> make_clipboard_channel();
  explicit ClipboardReceiver(std::shared_ptr<detail::ChannelState> s);
  void shut();
  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<ClipboardSender, ClipboardReceiver> make_clipboard_channel();

// How long a requester waits for the clipboard thread.
inline constexpr std::chrono::milliseconds kRequestTimeout{20'000};

inline constexpr std::string_view kErrThreadStopped = "clipboard thread stopped";
// Asked before the clipboard thread has started.
inline constexpr std::string_view kErrNotReady = "clipboard not ready";
inline constexpr std::string_view kErrNoResponse = "clipboard did not respond";

// Asks the clipboard thread to write; blocks at most `timeout`. Answers
// the write's own outcome, or "clipboard thread stopped" / "clipboard did
// not respond". A write the thread reaches after the requester gave up is
// still carried out. Not for the window thread or asynchronous workers. A
// picture is refused without queueing (kErrNotDecoded): it is written with
// its two forms, clipboard_write_encoded.
WriteOutcome clipboard_write(const ClipboardSender& tx, ClipContent content, bool broadcast,
                             std::chrono::milliseconds timeout = kRequestTimeout);

// clipboard_write for a picture with its two forms, made by the picture
// decoder: the clipboard thread, which every other request waits on, only
// places them.
WriteOutcome clipboard_write_encoded(const ClipboardSender& tx, ClipPicture picture, EncodedPicture encoded,
                                     bool broadcast, std::chrono::milliseconds timeout = kRequestTimeout);

// clipboard_write through the device's sender, which is not set until the
// clipboard thread runs: "clipboard not ready" while `tx` is null.
WriteOutcome clipboard_write_if_ready(const ClipboardSender* tx, ClipContent content, bool broadcast);

// Asks the clipboard thread to read; blocks at most `timeout`. Same rules.
ReadOutcome clipboard_read(const ClipboardSender& tx, std::chrono::milliseconds timeout = kRequestTimeout);

}  // namespace qf::app::clipboard
