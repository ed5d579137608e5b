// The connection and its events, the count of owner changes, and the
// members of X11Selection (x11_selection.h); reading and serving live in
// x11_reading.cpp and x11_serving.cpp.
#include "app/platform/x11_connection.h"

#include <mutex>
#include <set>
#include <thread>

#include "app/platform/x11_formats.h"
#include "app/platform/x11_selection.h"

namespace qf::app::platform {

namespace x11 {

spdlog::logger& logger() { return qf::log::get("platform::x11"); }

namespace {

// ---------------------------------------------------------------------------
// Protocol errors. Xlib has one error handler per process; ours swallows
// errors on our connections (a requestor that closed its window while we
// were writing to it is normal) and hands every other one to the handler
// that was there before, so other X users in the process keep theirs.

std::mutex g_error_mu;
std::set<Display*> g_our_displays;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous;
  {
    std::lock_guard lock(g_error_mu);
    if (g_our_displays.contains(display)) {
      logger().debug("X error {} on request {}.{}", static_cast<int>(event->error_code),
                     static_cast<int>(event->request_code), static_cast<int>(event->minor_code));
      return 0;
    }
    previous = g_previous_handler;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

void register_display(Display* display) {
  std::lock_guard lock(g_error_mu);
  static bool installed = false;
  if (!installed) {
    g_previous_handler = XSetErrorHandler(on_x_error);
    installed = true;
  }
  g_our_displays.insert(display);
}

void unregister_display(Display* display) {
  std::lock_guard lock(g_error_mu);
  g_our_displays.erase(display);
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection.

Connection::~Connection() {
  if (window_ != None && !broken_) XDestroyWindow(dpy_, window_);
  unregister_display(dpy_);
  XCloseDisplay(dpy_);
}

Result<void> Connection::init(EventRoute& route) {
  route_ = &route;
  int error_base = 0;
  if (!XFixesQueryExtension(dpy_, &fixes_event_base_, &error_base)) {
    return Error::unsupported("the X server has no XFixes extension");
  }
  std::vector<std::string> names = {"CLIPBOARD", "TARGETS",   "TIMESTAMP", "INCR",     "QF_TIME_PROBE",
                                    "QF_CLIP_0", "QF_CLIP_1", "QF_CLIP_2", "QF_CLIP_3"};
  const std::size_t fixed = names.size();
  for (std::string_view target : known_targets()) names.emplace_back(target);
  std::vector<char*> name_ptrs;
  for (auto& n : names) name_ptrs.push_back(n.data());
  std::vector<Atom> atoms(names.size());
  if (!XInternAtoms(dpy_, name_ptrs.data(), static_cast<int>(names.size()), False, atoms.data())) {
    return Error::io("cannot register the clipboard atoms");
  }
  Atom* slots[] = {&a_.clipboard,     &a_.targets,       &a_.timestamp,     &a_.incr,        &a_.time_probe,
                   &a_.read_props[0], &a_.read_props[1], &a_.read_props[2], &a_.read_props[3]};
  for (std::size_t i = 0; i < fixed; ++i) *slots[i] = atoms[i];
  for (std::size_t i = fixed; i < names.size(); ++i) named_.emplace(names[i], atoms[i]);

  window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy_, window_, PropertyChangeMask);
  XFixesSelectSelectionInput(dpy_, window_, a_.clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // A ChangeProperty request carries 24 bytes besides the data.
  const std::size_t max_request = static_cast<std::size_t>(XMaxRequestSize(dpy_)) * 4;
  chunk_bytes_ = std::max<std::size_t>(4096, std::min(options_.incr_chunk_bytes, max_request - 64));
  XSync(dpy_, False);
  return {};
}

Atom Connection::atom(std::string_view name) {
  if (auto it = named_.find(name); it != named_.end()) return it->second;
  if (broken_) return None;
  std::string key(name);
  const Atom a = XInternAtom(dpy_, key.c_str(), False);
  named_.emplace(std::move(key), a);
  return a;
}

std::string_view Connection::name_of(Atom atom) const {
  for (const auto& [name, a] : named_) {
    if (a == atom) return name;
  }
  return {};
}

void Connection::dispatch_queued() {
  if (broken_) return;
  while (XEventsQueued(dpy_, QueuedAfterReading) > 0 && !broken_) {
    XEvent event;
    XNextEvent(dpy_, &event);
    route_->handle(event);
  }
}

void Connection::sync_and_dispatch() {
  if (broken_) return;
  XSync(dpy_, False);
  dispatch_queued();
}

Time Connection::server_time() {
  // Appending nothing to a property still makes the server report the
  // change, with its current time.
  probe_time_.reset();
  XChangeProperty(dpy_, window_, a_.time_probe, XA_ATOM, 32, PropModeAppend, nullptr, 0);
  wait_until([&] { return probe_time_.has_value(); }, SteadyClock::now() + options_.answer_timeout);
  return probe_time_.value_or(CurrentTime);
}

}  // namespace x11

// ---------------------------------------------------------------------------
// Events and the face.

class X11Selection::Impl final : public x11::EventRoute {
 public:
  Impl(Display* display, const X11SelectionOptions& options) : conn_(display, options) {}

  Result<void> init() { return conn_.init(*this); }
  void mark_broken() { conn_.mark_broken(); }

  std::uint32_t sequence_number() {
    conn_.sync_and_dispatch();
    reported_seq_ = seq_;
    return seq_;
  }

  bool learn_offer() {
    if (conn_.broken()) return false;
    conn_.sync_and_dispatch();
    if (server_.owned()) return true;
    return reader_.learn_offer(seq_);
  }

  bool offers(std::string_view target) { return reader_.offers(conn_.atom(target)); }
  std::uint64_t offer_serial() const { return reader_.offer_serial(); }

  std::optional<x11::Bytes> fetch(std::string_view target) {
    if (conn_.broken()) return std::nullopt;
    return reader_.fetch(conn_.atom(target));
  }

  bool take(SelectionContent& content) {
    if (conn_.broken()) return false;
    if (!server_.take(content)) {
      last_error_ = 1;
      return false;
    }
    reader_.forget_offer();
    // Count our own owner change now, not at some later check. The server
    // sent its notice before the owner query's reply, so Xlib has queued it
    // already: handling the queue needs no further round trip.
    conn_.dispatch_queued();
    return true;
  }

  void publish() {
    server_.publish();
    if (!conn_.broken()) XFlush(conn_.display());
  }

  bool owned() const { return server_.owned() && !conn_.broken(); }

  bool owns_selection() {
    conn_.sync_and_dispatch();
    return server_.owned();
  }

  long last_error() const { return last_error_; }

  void pause(std::chrono::milliseconds wait) {
    if (conn_.broken()) {
      std::this_thread::sleep_for(wait);
      return;
    }
    conn_.wait_until([] { return false; }, x11::SteadyClock::now() + wait);
  }

  int event_fd() const { return conn_.broken() ? -1 : ConnectionNumber(conn_.display()); }

  bool process_events() {
    // A flush that must wait for the server to take a large piece reads
    // what the server sends meanwhile into Xlib's queue, and queued events
    // never make the connection readable: they are handled here before the
    // thread waits, or a transfer's next piece would wait for the check
    // interval.
    do {
      conn_.dispatch_queued();
      server_.expire_transfers();
      if (!conn_.broken()) XFlush(conn_.display());
    } while (!conn_.broken() && XEventsQueued(conn_.display(), QueuedAlready) > 0);
    return seq_ != reported_seq_;
  }

  unsigned conversions_asked() const { return reader_.conversions_asked(); }

  // Handles what round trips left in Xlib's queue: the thread only wakes
  // for a readable connection, and queued events never make it readable.
  void settle() { conn_.dispatch_queued(); }

  void handle(XEvent& event) override {
    if (event.type == conn_.fixes_event_base() + XFixesSelectionNotify) {
      const auto& e = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (e.selection == conn_.atoms().clipboard) ++seq_;
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        server_.on_request(event.xselectionrequest);
        break;
      case SelectionNotify:
        reader_.on_selection_notify(event.xselection);
        break;
      case PropertyNotify: {
        const auto& e = event.xproperty;
        if (e.window == conn_.window()) {
          if (e.atom == conn_.atoms().time_probe && e.state == PropertyNewValue) conn_.on_time_probe(e.time);
          reader_.on_own_property(e);
        } else if (e.state == PropertyDelete) {
          server_.on_property_deleted(e);
        }
        break;
      }
      case SelectionClear:
        server_.on_clear(event.xselectionclear);
        break;
      default:
        break;
    }
  }

  void tick() override { server_.expire_transfers(); }

 private:
  x11::Connection conn_;
  x11::Reader reader_{conn_};
  x11::Server server_{conn_};
  std::uint32_t seq_ = 0;
  // seq_ as sequence_number() last answered it: an owner change counted
  // since (by any step that handled events) is one the caller has not seen.
  std::uint32_t reported_seq_ = 0;
  long last_error_ = 0;
};

namespace {

// The connection broke (the server went away). Xlib would end the process;
// returning marks the connection dead and every later call returns at once.
void on_connection_lost(Display* /*display*/, void* user_data) {
  static_cast<X11Selection::Impl*>(user_data)->mark_broken();
  x11::logger().error("lost the X connection of the clipboard");
}

}  // namespace

Result<std::unique_ptr<X11Selection>> X11Selection::connect(const X11SelectionOptions& options) {
  const char* name = options.display_name.empty() ? nullptr : options.display_name.c_str();
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    return Error::unsupported("cannot open the X display " + std::string(XDisplayName(name)));
  }
  x11::register_display(display);
  auto impl = std::make_unique<Impl>(display, options);
  XSetIOErrorExitHandler(display, on_connection_lost, impl.get());
  if (auto r = impl->init(); !r) return r.error();
  return std::unique_ptr<X11Selection>(new X11Selection(std::move(impl)));
}

X11Selection::X11Selection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Selection::~X11Selection() = default;

std::uint32_t X11Selection::sequence_number() { return impl_->sequence_number(); }

bool X11Selection::learn_offer() {
  const bool known = impl_->learn_offer();
  impl_->settle();
  return known;
}

bool X11Selection::offers(std::string_view target) { return impl_->offers(target); }
std::uint64_t X11Selection::offer_serial() const { return impl_->offer_serial(); }

std::optional<std::vector<std::uint8_t>> X11Selection::fetch(std::string_view target) {
  auto value = impl_->fetch(target);
  impl_->settle();
  return value;
}

bool X11Selection::take(SelectionContent& content) {
  const bool taken = impl_->take(content);
  impl_->settle();
  return taken;
}

void X11Selection::publish() { impl_->publish(); }
bool X11Selection::owned() const { return impl_->owned(); }
bool X11Selection::owns_selection() { return impl_->owns_selection(); }
long X11Selection::last_error() const { return impl_->last_error(); }
void X11Selection::pause(std::chrono::milliseconds wait) { impl_->pause(wait); }
int X11Selection::event_fd() const { return impl_->event_fd(); }
bool X11Selection::process_events() { return impl_->process_events(); }
unsigned X11Selection::conversions_asked() const { return impl_->conversions_asked(); }

}  // namespace qf::app::platform
