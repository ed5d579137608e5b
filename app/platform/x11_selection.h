// The clipboard of an X11 desktop (the CLIPBOARD selection) on Xlib and the
// XFixes extension, in the selection protocol's own terms: named targets
// and their byte values. Which target carries which kind of content is the
// caller's business (x11_formats.h names the desktop's conventions).
//
// The selection keeps an X connection of its own, used by nothing else, so
// the thread that owns it can wait on it and serve other programs without
// touching the window thread. What it does:
// - counting (x11_connection.cpp): sequence_number() counts the XFixes owner-change events for
//   CLIPBOARD (a new owner, also ourselves, or no owner when the owner
//   exits). Before the count is read the connection is synchronised and the
//   pending events are handled, so our own take() is counted by the time it
//   has returned.
// - reading (x11_reading.cpp): learn_offer() asks the current owner for its
//   TARGETS once per owner change; an owner that does not answer in time is
//   taken as still not answering for a short hold, so quick retries do not
//   each wait for a dead owner. fetch() converts one target, large values
//   incrementally, refusing values over the reading limit before they are
//   fetched.
// - serving (x11_serving.cpp): take() makes us the owner with a real server
//   timestamp; once publish() says the content is filled, TARGETS, TIMESTAMP
//   and the targets of the given SelectionContent are served (large values incrementally) for as long as
//   we own it. While we own it, nothing is read from the owner: asking
//   ourselves would block.
//
// Waiting: event_fd() is the connection's descriptor; when it is readable,
// process_events() serves what arrived without blocking and reports an
// owner change counted since the sequence number was last read. pause()
// serves requests while it waits.
//
// Errors: connect() fails when there is no display or no XFixes. X protocol
// errors on our connection (a requestor window that vanished mid-transfer)
// are logged and ignored; errors on other connections go to the handler
// that was installed before ours. When the connection breaks, everything
// stops: learn_offer() and take() fail, fetch() finds nothing, the sequence
// number stays.
//
// Thread safety: one thread (the clipboard thread) calls everything after
// connect(); SelectionContent is called back on that thread, from inside
// the calls that handle events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qf::app::platform {

struct X11SelectionOptions {
  // The display to connect to; empty means $DISPLAY.
  std::string display_name;
  // How long one step of a conversion waits for the owner (the answer to a
  // request, or the next piece of an incremental transfer).
  std::chrono::milliseconds answer_timeout{1000};
  // How long an owner that did not answer is taken as still not answering.
  std::chrono::milliseconds unanswered_hold{200};
  // Largest value of one target we accept from another program.
  std::size_t max_read_bytes = std::size_t{256} << 20;
  // Values above this size are served incrementally, in pieces of this size
  // (smaller when the server's request limit is smaller).
  std::size_t incr_chunk_bytes = std::size_t{256} << 10;
  // An incremental transfer whose requestor takes no piece for this long is
  // dropped.
  std::chrono::milliseconds transfer_timeout{5000};
};

// What we offer while we own the selection, asked for when a requestor
// wants it, so nothing is converted that nobody reads.
class SelectionContent {
 public:
  // The targets offered besides TARGETS and TIMESTAMP, in order.
  virtual std::vector<std::string_view> targets() const = 0;
  // The value of one target (its type is the target itself); none when it
  // is not offered.
  virtual std::optional<std::vector<std::uint8_t>> value(std::string_view target) const = 0;
  // What was offered is over: we took the selection anew (called before
  // any request reaches the new ownership) or another program took it.
  virtual void reset() = 0;

 protected:
  ~SelectionContent() = default;
};

class X11Selection {
 public:
  // Opens the connection, checks XFixes and starts watching CLIPBOARD.
  static Result<std::unique_ptr<X11Selection>> connect(const X11SelectionOptions& options = {});
  ~X11Selection();
  X11Selection(const X11Selection&) = delete;
  X11Selection& operator=(const X11Selection&) = delete;

  // The count of owner changes; cheap enough for every check interval.
  std::uint32_t sequence_number();

  // Reading. learn_offer() is true when the offer is known: we own the
  // selection, nobody does, or the owner listed its targets; false when the
  // owner did not answer (now or within the hold) or the connection broke.
  bool learn_offer();
  // Whether the owner listed `target` (as learnt; false while we own).
  bool offers(std::string_view target);
  // A number that changes whenever the offer is learnt anew, for callers
  // that keep what they read of one offer.
  std::uint64_t offer_serial() const;
  // The value of `target` from the owner; none when it refused, did not
  // answer in time (the owner then counts as not answering), or the value
  // is over the reading limit.
  std::optional<std::vector<std::uint8_t>> fetch(std::string_view target);

  // Serving. Takes the selection; `content` answers requests until reset.
  // False when the server did not make us the owner. The caller fills
  // `content` after take() and then calls publish(): requests that arrive in
  // between (a clipboard manager asks the moment the owner changes) are
  // held, not answered from content still empty, and answered in order by
  // publish().
  bool take(SelectionContent& content);
  // The content taken with take() is whole: answers the requests held
  // since. Nothing to do when none are held.
  void publish();
  // Whether we own the selection, as of the events handled so far; false
  // once the connection broke.
  bool owned() const;
  // Whether we own it now (after handling what has arrived).
  bool owns_selection();
  // 1 after a take() the server refused, else 0.
  long last_error() const;

  // Waiting, serving meanwhile; see the top.
  void pause(std::chrono::milliseconds wait);
  int event_fd() const;
  bool process_events();

  // How many conversions this connection has asked an owner for; tests
  // check with it that reads of our own content never ask.
  unsigned conversions_asked() const;

  class Impl;

 private:
  explicit X11Selection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::app::platform
