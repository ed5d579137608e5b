// Internal to the X11 selection (x11_selection.h): the connection that
// reading and serving share, and the two halves themselves. This header
// brings in Xlib, whose macros (None, Status, Bool, Success, ...) break
// other code: only x11_connection.cpp, x11_reading.cpp and x11_serving.cpp
// include it, and each of them compiles alone (QF_APP_ALONE in
// app/CMakeLists.txt).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/x11_selection.h"
#include "core/log/log.h"
#include "core/result.h"

namespace qf::app::platform::x11 {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

spdlog::logger& logger();

// Where the connection hands the events it reads.
class EventRoute {
 public:
  virtual void handle(XEvent& event) = 0;
  // Runs at every turn of a wait (drops transfers their requestors left).
  virtual void tick() = 0;

 protected:
  ~EventRoute() = default;
};

// The display, our own window, the atoms, and the event pump.
class Connection {
 public:
  struct Atoms {
    Atom clipboard, targets, timestamp, incr, time_probe;
    // Properties our conversions land in, taken in turn.
    Atom read_props[4];
  };

  Connection(Display* display, const X11SelectionOptions& options) : dpy_(display), options_(options) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Checks XFixes, registers the atoms, makes our window and starts
  // watching CLIPBOARD.
  Result<void> init(EventRoute& route);

  Display* display() const { return dpy_; }
  Window window() const { return window_; }
  const X11SelectionOptions& options() const { return options_; }
  const Atoms& atoms() const { return a_; }
  int fixes_event_base() const { return fixes_event_base_; }
  // The largest piece of an incremental transfer we send.
  std::size_t chunk_bytes() const { return chunk_bytes_; }
  bool broken() const { return broken_; }
  void mark_broken() { broken_ = true; }

  // The atom of a target name: registered at init for the known targets,
  // on first use for any other.
  Atom atom(std::string_view name);
  // The name of an atom registered here; empty for any other.
  std::string_view name_of(Atom atom) const;

  // Handles what is in Xlib's queue (round trips leave events there, and
  // queued events never make the descriptor readable).
  void dispatch_queued();
  // Synchronises with the server first, so everything it sent is handled.
  void sync_and_dispatch();
  // Flushes, handles events and waits on the descriptor until `pred` holds
  // (true) or the deadline passes or the connection breaks (false).
  template <class Pred>
  bool wait_until(Pred pred, SteadyClock::time_point deadline);

  // The server's current time, from a property change on our window; the
  // wait handles everything the server sent before it.
  Time server_time();
  void on_time_probe(Time t) { probe_time_ = t; }

 private:
  Display* dpy_;
  X11SelectionOptions options_;
  EventRoute* route_ = nullptr;
  Window window_ = None;
  int fixes_event_base_ = 0;
  std::size_t chunk_bytes_ = 0;
  bool broken_ = false;
  Atoms a_{};
  std::map<std::string, Atom, std::less<>> named_;
  std::optional<Time> probe_time_;
};

template <class Pred>
bool Connection::wait_until(Pred pred, SteadyClock::time_point deadline) {
  for (;;) {
    XFlush(dpy_);
    dispatch_queued();
    route_->tick();
    if (pred()) return true;
    if (broken_) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// Reading another program's content (x11_reading.cpp).
class Reader {
 public:
  explicit Reader(Connection& conn) : conn_(conn) {}

  // Learns what the owner offers, once per owner change (`seq`); see
  // X11Selection::learn_offer. The caller has handled pending events and
  // checked that we do not own the selection.
  bool learn_offer(std::uint32_t seq);
  // The offer is over (we took the selection).
  void forget_offer();
  std::uint64_t offer_serial() const { return offer_serial_; }
  bool offers(Atom target) const;
  std::optional<Bytes> fetch(Atom target);
  unsigned conversions_asked() const { return next_read_prop_; }

  void on_selection_notify(const XSelectionEvent& e);
  // A property of our own window changed: a piece of a transfer may wait.
  void on_own_property(const XPropertyEvent& e);

 private:
  // A property's value: format-8 data as bytes; format-16 and format-32
  // items (Xlib hands the latter over as C longs) packed as 2 and 4
  // little-endian bytes each.
  struct Property {
    Atom type = None;
    int format = 0;
    Bytes data;
  };
  enum class Answer { kData, kRefused, kTimeout, kTooBig, kFailed };

  // What the current foreign owner offers, learnt once per owner change.
  struct Offer {
    std::uint32_t seq = 0;
    bool answered = false;
    SteadyClock::time_point asked;
    std::vector<Atom> targets;
  };

  // The conversion in flight: the reply and the pieces of an incremental one.
  struct PendingRead {
    Atom target = None;
    Atom property = None;
    bool notified = false;
    Atom reply_property = None;
    bool piece = false;
  };

  Answer convert(Atom target, std::size_t limit, Property& out);
  std::optional<Property> read_property(Window window, Atom property, std::size_t limit, bool& too_big);

  Connection& conn_;
  std::optional<Offer> offer_;
  std::uint64_t offer_serial_ = 0;
  std::optional<PendingRead> read_;
  unsigned next_read_prop_ = 0;
};

// Owning the selection and serving it (x11_serving.cpp).
class Server {
 public:
  explicit Server(Connection& conn) : conn_(conn) {}

  // Takes the selection with a real server timestamp; `content` (reset
  // first) answers once publish() is called, and requests that arrive
  // before are held until then. False when the server did not make us the
  // owner.
  bool take(SelectionContent& content);
  // Answers the requests held since take(), in the order they came.
  void publish();
  bool owned() const { return owned_; }

  void on_request(const XSelectionRequestEvent& request);
  // A requestor deleted a property: it wants the next piece.
  void on_property_deleted(const XPropertyEvent& e);
  void on_clear(const XSelectionClearEvent& e);
  // Drops transfers whose requestors stopped taking pieces.
  void expire_transfers();

 private:
  // An incremental transfer we serve.
  struct Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    SteadyClock::time_point deadline;
  };

  std::vector<Atom> served_targets();
  void send_piece(Transfer& t);
  void forget_requestor(Window requestor);

  Connection& conn_;
  bool owned_ = false;
  Time owned_since_ = CurrentTime;
  SelectionContent* content_ = nullptr;
  // Requests held while the content is filled (see take()), at most.
  static constexpr std::size_t kMaxHeldRequests = 64;
  // Between take() and publish(): the content is still being filled.
  bool filling_ = false;
  std::vector<XSelectionRequestEvent> held_requests_;
  std::vector<Transfer> transfers_;
};

}  // namespace qf::app::platform::x11
