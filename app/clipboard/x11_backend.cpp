#include "app/clipboard/x11_backend.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/clipboard/formats.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::clipboard {

using clipboard::ClipFormat;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

namespace {

spdlog::logger& logger() { return qf::log::get("clipboard::x11"); }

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

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) |
                                    (static_cast<std::uint32_t>(b[off + 3]) << 24));
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}

void put_le32(Bytes& out, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// ---------------------------------------------------------------------------
// Pure conversions.

namespace x11 {

std::optional<std::string> file_uri(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri;
}

std::optional<std::string> path_from_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  uri.remove_prefix(slash);
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path.push_back(uri[i]);
      continue;
    }
    if (i + 2 >= uri.size()) return std::nullopt;
    const int hi = hex_value(uri[i + 1]);
    const int lo = hex_value(uri[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    path.push_back(c);
    i += 2;
  }
  return path;
}

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  for (auto line : lines_of(text)) {
    if (line.empty() || line.front() == '#') continue;
    if (auto p = path_from_file_uri(line)) paths.push_back(std::move(*p));
  }
  return paths;
}

std::vector<std::string> paths_from_gnome_copied_files(std::string_view text) {
  auto lines = lines_of(text);
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto p = path_from_file_uri(lines[i])) paths.push_back(std::move(*p));
  }
  return paths;
}

std::string uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (auto uri = file_uri(p)) out += *uri + "\r\n";
  }
  return out;
}

std::string gnome_copied_files(const std::vector<std::string>& paths, bool cut) {
  std::string out = cut ? "cut" : "copy";
  for (const auto& p : paths) {
    if (auto uri = file_uri(p)) out += "\n" + *uri;
  }
  return out;
}

std::optional<Bytes> bmp_from_dib(std::span<const std::uint8_t> dib) {
  constexpr std::size_t kFileHeader = 14;
  if (dib.size() < 12) return std::nullopt;
  const std::uint32_t header = le32(dib, 0);
  std::uint64_t table = 0;  // masks and colour table behind the header
  if (header == 12) {
    const unsigned bpp = le16(dib, 10);
    if (bpp <= 8) table = (std::uint64_t{1} << bpp) * 3;
  } else if (header >= 40 && header <= dib.size() && header <= 124) {
    const unsigned bpp = le16(dib, 14);
    const std::uint32_t compression = le32(dib, 16);
    const std::uint32_t used = le32(dib, 32);
    if (header == 40 && compression == 3) table += 12;  // BI_BITFIELDS: three masks
    if (header == 40 && compression == 6) table += 16;  // BI_ALPHABITFIELDS: four
    const std::uint64_t colours = used != 0 ? used : (bpp <= 8 ? (std::uint64_t{1} << bpp) : 0);
    table += colours * 4;
  } else {
    return std::nullopt;
  }
  const std::uint64_t offset = kFileHeader + header + table;
  const std::uint64_t size = kFileHeader + dib.size();
  if (offset > size || size > 0xFFFFFFFFu) return std::nullopt;
  Bytes out(kFileHeader);
  out[0] = 'B';
  out[1] = 'M';
  put_le32(out, 2, static_cast<std::uint32_t>(size));
  put_le32(out, 10, static_cast<std::uint32_t>(offset));
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

std::optional<Bytes> dib_from_bmp(std::span<const std::uint8_t> bmp) {
  if (bmp.size() < 14 || bmp[0] != 'B' || bmp[1] != 'M') return std::nullopt;
  return Bytes(bmp.begin() + 14, bmp.end());
}

}  // namespace x11

// ---------------------------------------------------------------------------
// The connection.

class X11Clipboard::Impl {
 public:
  Impl(Display* display, const X11ClipboardOptions& options) : dpy_(display), options_(options) {}
  ~Impl();

  Result<void> init();

  std::uint32_t sequence_number();
  bool try_open();
  void close() { open_ = false; }
  bool has_format(ClipFormat format);
  std::optional<Bytes> get(ClipFormat format);
  bool empty();
  bool set(ClipFormat format, Bytes data);
  long last_error() const { return last_error_; }
  void pause(std::chrono::milliseconds wait);
  int event_fd() const { return broken_ ? -1 : ConnectionNumber(dpy_); }
  bool process_events();
  bool owns_selection();
  unsigned conversions_asked() const { return next_read_prop_; }

  void mark_broken() { broken_ = true; }
  // Handles what round trips left in Xlib's queue: the thread only wakes
  // for a readable connection, and queued events never make it readable.
  void settle() { dispatch_queued(); }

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
    std::optional<bool> secret;  // the password-manager hint, once fetched
  };

  // The conversion in flight: the reply and the pieces of an incremental one.
  struct PendingRead {
    Atom target = None;
    Atom property = None;
    bool notified = false;
    Atom reply_property = None;
    bool piece = false;
  };

  // An incremental transfer we serve.
  struct Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    SteadyClock::time_point deadline;
  };

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  void handle(XEvent& event);
  void dispatch_queued();
  void sync_and_dispatch();
  template <class Pred>
  bool wait_until(Pred pred, SteadyClock::time_point deadline);

  Time server_time();
  bool know_offer();
  bool offers(Atom target) const;
  std::optional<Atom> first_offered(std::initializer_list<Atom> targets) const;
  Answer convert(Atom target, std::size_t limit, Property& out);
  std::optional<Property> read_property(Window window, Atom property, std::size_t limit, bool& too_big);
  std::optional<Bytes> fetch(Atom target);
  std::optional<Bytes> read_foreign(ClipFormat format);

  std::vector<Atom> served_targets() const;
  std::optional<std::pair<Atom, Bytes>> served_data(Atom target) const;
  void serve(const XSelectionRequestEvent& request);
  void send_piece(Transfer& t);
  void expire_transfers();
  void forget_requestor(Window requestor);

  Display* dpy_;
  X11ClipboardOptions options_;
  Window window_ = None;
  int fixes_event_base_ = 0;
  std::size_t chunk_bytes_ = 0;
  bool broken_ = false;

  struct {
    Atom clipboard, targets, timestamp, incr, utf8_string, text_plain, png, bmp, uri_list, gnome_files, kde_hint,
        exclude, viewer_ignore, can_include, can_upload, time_probe;
    Atom read_props[4];
  } a_{};
  unsigned next_read_prop_ = 0;

  std::uint32_t seq_ = 0;
  // seq_ as sequence_number() last answered it: an owner change counted
  // since (by any step that handled events) is one the caller has not seen.
  std::uint32_t reported_seq_ = 0;
  bool open_ = false;
  long last_error_ = 0;

  bool owned_ = false;
  Time owned_since_ = CurrentTime;
  std::map<ClipFormat, Bytes> owned_formats_;

  std::optional<Offer> offer_;
  std::optional<PendingRead> read_;
  std::optional<Time> probe_time_;
  std::vector<Transfer> transfers_;
};

X11Clipboard::Impl::~Impl() {
  if (window_ != None && !broken_) XDestroyWindow(dpy_, window_);
  unregister_display(dpy_);
  XCloseDisplay(dpy_);
}

Result<void> X11Clipboard::Impl::init() {
  int error_base = 0;
  if (!XFixesQueryExtension(dpy_, &fixes_event_base_, &error_base)) {
    return Error::unsupported("the X server has no XFixes extension");
  }
  const char* names[] = {"CLIPBOARD",
                         "TARGETS",
                         "TIMESTAMP",
                         "INCR",
                         "UTF8_STRING",
                         "text/plain;charset=utf-8",
                         "image/png",
                         "image/bmp",
                         "text/uri-list",
                         "x-special/gnome-copied-files",
                         "x-kde-passwordManagerHint",
                         "ExcludeClipboardContentFromMonitorProcessing",
                         "Clipboard Viewer Ignore",
                         "CanIncludeInClipboardHistory",
                         "CanUploadToCloudClipboard",
                         "QF_TIME_PROBE",
                         "QF_CLIP_0",
                         "QF_CLIP_1",
                         "QF_CLIP_2",
                         "QF_CLIP_3"};
  constexpr int kCount = sizeof(names) / sizeof(names[0]);
  Atom atoms[kCount];
  if (!XInternAtoms(dpy_, const_cast<char**>(names), kCount, False, atoms)) {
    return Error::io("cannot register the clipboard atoms");
  }
  Atom* slots[] = {&a_.clipboard, &a_.targets,     &a_.timestamp,     &a_.incr,         &a_.utf8_string,
                   &a_.text_plain, &a_.png,        &a_.bmp,           &a_.uri_list,     &a_.gnome_files,
                   &a_.kde_hint,   &a_.exclude,    &a_.viewer_ignore, &a_.can_include,  &a_.can_upload,
                   &a_.time_probe, &a_.read_props[0], &a_.read_props[1], &a_.read_props[2], &a_.read_props[3]};
  for (int i = 0; i < kCount; ++i) *slots[i] = atoms[i];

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

void X11Clipboard::Impl::dispatch_queued() {
  if (broken_) return;
  while (XEventsQueued(dpy_, QueuedAfterReading) > 0 && !broken_) {
    XEvent event;
    XNextEvent(dpy_, &event);
    handle(event);
  }
}

void X11Clipboard::Impl::sync_and_dispatch() {
  if (broken_) return;
  XSync(dpy_, False);
  dispatch_queued();
}

template <class Pred>
bool X11Clipboard::Impl::wait_until(Pred pred, SteadyClock::time_point deadline) {
  for (;;) {
    XFlush(dpy_);
    dispatch_queued();
    expire_transfers();
    if (pred()) return true;
    if (broken_) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

void X11Clipboard::Impl::handle(XEvent& event) {
  if (event.type == fixes_event_base_ + XFixesSelectionNotify) {
    const auto& e = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (e.selection == a_.clipboard) ++seq_;
    return;
  }
  switch (event.type) {
    case SelectionRequest:
      serve(event.xselectionrequest);
      break;
    case SelectionNotify: {
      const auto& e = event.xselection;
      if (read_ && !read_->notified && e.requestor == window_ && e.selection == a_.clipboard &&
          e.target == read_->target && (e.property == read_->property || e.property == None)) {
        read_->notified = true;
        read_->reply_property = e.property;
      }
      break;
    }
    case PropertyNotify: {
      const auto& e = event.xproperty;
      if (e.window == window_) {
        if (e.atom == a_.time_probe && e.state == PropertyNewValue) probe_time_ = e.time;
        // Only values written after the reply count as pieces: the owner
        // sets the first value before it sends the reply.
        if (read_ && read_->notified && e.atom == read_->property && e.state == PropertyNewValue) read_->piece = true;
        break;
      }
      if (e.state != PropertyDelete) break;
      for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (it->requestor != e.window || it->property != e.atom) continue;
        const bool done = it->offset > it->data->size();
        if (done) {
          const Window w = it->requestor;
          transfers_.erase(it);
          forget_requestor(w);
        } else {
          send_piece(*it);
        }
        break;
      }
      break;
    }
    case SelectionClear:
      // A clear that was queued before we took the selection again is stale;
      // the server knows who owns it now.
      if (event.xselectionclear.selection == a_.clipboard && owned_ &&
          XGetSelectionOwner(dpy_, a_.clipboard) != window_) {
        owned_ = false;
        owned_formats_.clear();
      }
      break;
    default:
      break;
  }
}

std::uint32_t X11Clipboard::Impl::sequence_number() {
  sync_and_dispatch();
  reported_seq_ = seq_;
  return seq_;
}

bool X11Clipboard::Impl::process_events() {
  dispatch_queued();
  expire_transfers();
  if (!broken_) XFlush(dpy_);
  return seq_ != reported_seq_;
}

void X11Clipboard::Impl::pause(std::chrono::milliseconds wait) {
  if (broken_) {
    std::this_thread::sleep_for(wait);
    return;
  }
  wait_until([] { return false; }, SteadyClock::now() + wait);
}

bool X11Clipboard::Impl::owns_selection() {
  sync_and_dispatch();
  return owned_;
}

// ---------------------------------------------------------------------------
// Reading another program's content.

Time X11Clipboard::Impl::server_time() {
  // Appending nothing to a property still makes the server report the
  // change, with its current time.
  probe_time_.reset();
  XChangeProperty(dpy_, window_, a_.time_probe, XA_ATOM, 32, PropModeAppend, nullptr, 0);
  wait_until([&] { return probe_time_.has_value(); }, SteadyClock::now() + options_.answer_timeout);
  return probe_time_.value_or(CurrentTime);
}

std::optional<X11Clipboard::Impl::Property> X11Clipboard::Impl::read_property(Window window, Atom property,
                                                                              std::size_t limit, bool& too_big) {
  too_big = false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  // First only the size, so nothing is fetched past the limit.
  if (XGetWindowProperty(dpy_, window, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                         &raw) != Success) {
    return std::nullopt;
  }
  if (raw != nullptr) XFree(raw);
  if (type == None) return std::nullopt;
  if (after > limit) {
    too_big = true;
    XDeleteProperty(dpy_, window, property);
    return std::nullopt;
  }
  raw = nullptr;
  if (XGetWindowProperty(dpy_, window, property, 0, static_cast<long>((after + 3) / 4), True, AnyPropertyType, &type,
                         &format, &items, &after, &raw) != Success) {
    return std::nullopt;
  }
  Property p;
  p.type = type;
  p.format = format;
  if (raw != nullptr) {
    if (format == 8) {
      p.data.assign(raw, raw + items);
    } else if (format == 16) {
      const auto* v = reinterpret_cast<const short*>(raw);
      for (unsigned long i = 0; i < items; ++i) {
        const auto u = static_cast<std::uint16_t>(v[i]);
        p.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
        p.data.push_back(static_cast<std::uint8_t>(u >> 8));
      }
    } else if (format == 32) {
      const auto* v = reinterpret_cast<const long*>(raw);
      for (unsigned long i = 0; i < items; ++i) {
        const auto u = static_cast<std::uint32_t>(v[i]);
        for (int k = 0; k < 4; ++k) p.data.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
      }
    }
    XFree(raw);
  }
  return p;
}

X11Clipboard::Impl::Answer X11Clipboard::Impl::convert(Atom target, std::size_t limit, Property& out) {
  // Properties rotate, so a late answer to an abandoned request lands
  // elsewhere than the one we wait on.
  const Atom property = a_.read_props[next_read_prop_++ % 4];
  XDeleteProperty(dpy_, window_, property);
  read_ = PendingRead{target, property};
  XConvertSelection(dpy_, a_.clipboard, target, property, window_, CurrentTime);

  struct Clear {
    std::optional<PendingRead>& r;
    ~Clear() { r.reset(); }
  } clear{read_};

  if (!wait_until([&] { return read_->notified; }, SteadyClock::now() + options_.answer_timeout)) {
    return broken_ ? Answer::kFailed : Answer::kTimeout;
  }
  if (read_->reply_property == None) return Answer::kRefused;
  bool too_big = false;
  read_->piece = false;
  auto first = read_property(window_, property, limit, too_big);
  if (too_big) return Answer::kTooBig;
  if (!first) return Answer::kFailed;
  if (first->type != a_.incr) {
    out = std::move(*first);
    return Answer::kData;
  }

  // Incremental: the deletion above asked for the first piece; each piece
  // read and deleted asks for the next; an empty piece ends it. The
  // announced size is only a lower bound and allocates nothing.
  out = Property{};
  for (;;) {
    if (!wait_until([&] { return read_->piece; }, SteadyClock::now() + options_.answer_timeout)) {
      XDeleteProperty(dpy_, window_, property);
      return broken_ ? Answer::kFailed : Answer::kTimeout;
    }
    read_->piece = false;
    auto piece = read_property(window_, property, limit - out.data.size(), too_big);
    if (too_big) return Answer::kTooBig;
    if (!piece) continue;  // a stray notification without a value
    if (piece->data.empty()) return Answer::kData;
    if (out.type == None) {
      out.type = piece->type;
      out.format = piece->format;
    }
    out.data.insert(out.data.end(), piece->data.begin(), piece->data.end());
  }
}

bool X11Clipboard::Impl::know_offer() {
  if (broken_) return false;
  sync_and_dispatch();
  if (owned_) return true;
  const auto now = SteadyClock::now();
  if (offer_ && offer_->seq == seq_) {
    if (offer_->answered) return true;
    if (now - offer_->asked < options_.unanswered_hold) return false;
  }
  offer_ = Offer{seq_, false, now, {}, std::nullopt};
  const Window owner = XGetSelectionOwner(dpy_, a_.clipboard);
  if (owner == None || owner == window_) {
    // Nobody owns it (nothing to read), or a leftover of our own ownership
    // that we already gave up: never ask ourselves.
    offer_->answered = true;
    return true;
  }
  Property targets;
  const Answer answer = convert(a_.targets, 1u << 20, targets);
  if (answer == Answer::kTimeout || answer == Answer::kFailed) {
    offer_->asked = SteadyClock::now();
    logger().debug("clipboard owner did not answer for its targets");
    return false;
  }
  offer_->answered = true;
  if (answer == Answer::kData && targets.format == 32) {
    for (std::size_t i = 0; i + 4 <= targets.data.size(); i += 4) {
      offer_->targets.push_back(static_cast<Atom>(le32(targets.data, i)));
    }
  }
  return true;
}

bool X11Clipboard::Impl::offers(Atom target) const {
  return offer_ && std::find(offer_->targets.begin(), offer_->targets.end(), target) != offer_->targets.end();
}

std::optional<Atom> X11Clipboard::Impl::first_offered(std::initializer_list<Atom> targets) const {
  for (Atom t : targets) {
    if (offers(t)) return t;
  }
  return std::nullopt;
}

bool X11Clipboard::Impl::try_open() {
  if (broken_ || open_) return false;
  if (!know_offer()) return false;
  open_ = true;
  return true;
}

std::optional<Bytes> X11Clipboard::Impl::fetch(Atom target) {
  Property p;
  const Answer answer = convert(target, options_.max_read_bytes, p);
  if (answer == Answer::kData) return std::move(p.data);
  if (answer == Answer::kTimeout && offer_) {
    // An owner that stops answering is occupied for the next open too.
    offer_->answered = false;
    offer_->asked = SteadyClock::now();
  }
  if (answer == Answer::kTooBig) logger().warn("clipboard value larger than {} bytes ignored", options_.max_read_bytes);
  return std::nullopt;
}

bool X11Clipboard::Impl::has_format(ClipFormat format) {
  if (!know_offer()) return false;
  if (owned_) return owned_formats_.contains(format);
  switch (format) {
    case ClipFormat::kFileList:
      return first_offered({a_.uri_list, a_.gnome_files}).has_value();
    case ClipFormat::kText:
      return first_offered({a_.utf8_string, a_.text_plain}).has_value();
    case ClipFormat::kPng:
      return offers(a_.png);
    case ClipFormat::kDibV5:
      return offers(a_.bmp);
    case ClipFormat::kPreferredDropEffect:
      return offers(a_.gnome_files);
    case ClipFormat::kViewerIgnore:
      return offers(a_.viewer_ignore);
    case ClipFormat::kCanIncludeInHistory:
      return offers(a_.can_include);
    case ClipFormat::kCanUploadToCloud:
      return offers(a_.can_upload);
    case ClipFormat::kExcludeFromMonitor: {
      if (offers(a_.exclude)) return true;
      if (!offers(a_.kde_hint)) return false;
      if (!offer_->secret) {
        // A hint we cannot read is taken as private: better skip one copy
        // than send a password.
        auto hint = fetch(a_.kde_hint);
        offer_->secret = !hint || as_text(*hint).substr(0, 6) == "secret";
      }
      return *offer_->secret;
    }
  }
  return false;
}

std::optional<Bytes> X11Clipboard::Impl::read_foreign(ClipFormat format) {
  switch (format) {
    case ClipFormat::kFileList: {
      std::vector<std::string> paths;
      if (offers(a_.uri_list)) {
        auto v = fetch(a_.uri_list);
        if (!v) return std::nullopt;
        paths = x11::paths_from_uri_list(as_text(*v));
      } else if (offers(a_.gnome_files)) {
        auto v = fetch(a_.gnome_files);
        if (!v) return std::nullopt;
        paths = x11::paths_from_gnome_copied_files(as_text(*v));
      } else {
        return std::nullopt;
      }
      return clipboard::build_drop_files(paths);
    }
    case ClipFormat::kText: {
      auto target = first_offered({a_.utf8_string, a_.text_plain});
      if (!target) return std::nullopt;
      auto v = fetch(*target);
      if (!v) return std::nullopt;
      return clipboard::utf8_to_utf16le_block(text::to_valid_utf8(as_text(*v)));
    }
    case ClipFormat::kPng:
      return offers(a_.png) ? fetch(a_.png) : std::nullopt;
    case ClipFormat::kDibV5: {
      if (!offers(a_.bmp)) return std::nullopt;
      auto v = fetch(a_.bmp);
      if (!v) return std::nullopt;
      return x11::dib_from_bmp(*v);
    }
    case ClipFormat::kPreferredDropEffect: {
      if (!offers(a_.gnome_files)) return std::nullopt;
      auto v = fetch(a_.gnome_files);
      if (!v) return std::nullopt;
      const bool cut = as_text(*v).starts_with("cut");
      return Bytes{static_cast<std::uint8_t>(cut ? 2 : 1), 0, 0, 0};
    }
    case ClipFormat::kExcludeFromMonitor:
      if (offers(a_.exclude)) return fetch(a_.exclude);
      return has_format(format) ? std::optional<Bytes>(as_bytes("secret")) : std::nullopt;
    case ClipFormat::kViewerIgnore:
      return offers(a_.viewer_ignore) ? fetch(a_.viewer_ignore) : std::nullopt;
    case ClipFormat::kCanIncludeInHistory:
      return offers(a_.can_include) ? fetch(a_.can_include) : std::nullopt;
    case ClipFormat::kCanUploadToCloud:
      return offers(a_.can_upload) ? fetch(a_.can_upload) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<Bytes> X11Clipboard::Impl::get(ClipFormat format) {
  if (!open_ || broken_) return std::nullopt;
  if (!know_offer()) return std::nullopt;
  if (owned_) {
    auto it = owned_formats_.find(format);
    if (it == owned_formats_.end()) return std::nullopt;
    return it->second;
  }
  return read_foreign(format);
}

// ---------------------------------------------------------------------------
// Owning and serving.

bool X11Clipboard::Impl::empty() {
  if (!open_ || broken_) return false;
  // The time probe is answered after everything the server sent before it,
  // and waiting for it handles all of that first, so a clear from before
  // this write cannot take the new ownership away: no separate sync needed.
  const Time now = server_time();
  XSetSelectionOwner(dpy_, a_.clipboard, window_, now);
  if (XGetSelectionOwner(dpy_, a_.clipboard) != window_) {
    last_error_ = 1;
    logger().warn("could not take the clipboard selection");
    return false;
  }
  owned_ = true;
  owned_since_ = now;
  owned_formats_.clear();
  offer_.reset();
  // Count our own owner change now, not at some later check. The server
  // sent its notice before the owner query's reply, so Xlib has queued it
  // already: handling the queue needs no further round trip.
  dispatch_queued();
  return true;
}

bool X11Clipboard::Impl::set(ClipFormat format, Bytes data) {
  if (!open_ || !owned_ || broken_) return false;
  owned_formats_[format] = std::move(data);
  return true;
}

std::vector<Atom> X11Clipboard::Impl::served_targets() const {
  std::vector<Atom> out = {a_.targets, a_.timestamp};
  for (const auto& [format, data] : owned_formats_) {
    switch (format) {
      case ClipFormat::kFileList:
        out.push_back(a_.uri_list);
        out.push_back(a_.gnome_files);
        break;
      case ClipFormat::kText:
        out.push_back(a_.utf8_string);
        out.push_back(a_.text_plain);
        break;
      case ClipFormat::kPng:
        out.push_back(a_.png);
        break;
      case ClipFormat::kDibV5:
        out.push_back(a_.bmp);
        break;
      case ClipFormat::kExcludeFromMonitor:
        out.push_back(a_.exclude);
        out.push_back(a_.kde_hint);
        break;
      case ClipFormat::kViewerIgnore:
        out.push_back(a_.viewer_ignore);
        break;
      case ClipFormat::kCanIncludeInHistory:
        out.push_back(a_.can_include);
        break;
      case ClipFormat::kCanUploadToCloud:
        out.push_back(a_.can_upload);
        break;
      case ClipFormat::kPreferredDropEffect:
        break;  // told through "x-special/gnome-copied-files"
    }
  }
  return out;
}

std::optional<std::pair<Atom, Bytes>> X11Clipboard::Impl::served_data(Atom target) const {
  auto held = [&](ClipFormat f) -> const Bytes* {
    auto it = owned_formats_.find(f);
    return it == owned_formats_.end() ? nullptr : &it->second;
  };
  if (target == a_.utf8_string || target == a_.text_plain) {
    const Bytes* block = held(ClipFormat::kText);
    if (block == nullptr) return std::nullopt;
    std::string text = clipboard::utf16le_block_to_utf8(*block);
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return std::pair{target, as_bytes(text)};
  }
  if (target == a_.uri_list || target == a_.gnome_files) {
    const Bytes* block = held(ClipFormat::kFileList);
    if (block == nullptr) return std::nullopt;
    auto parsed = clipboard::parse_drop_files(*block);
    if (!parsed) return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& p : *parsed) paths.push_back(p.string());
    if (target == a_.uri_list) return std::pair{target, as_bytes(x11::uri_list(paths))};
    const Bytes* effect = held(ClipFormat::kPreferredDropEffect);
    const bool cut = effect != nullptr && clipboard::read_le32(*effect) == 2u;
    return std::pair{target, as_bytes(x11::gnome_copied_files(paths, cut))};
  }
  if (target == a_.png) {
    const Bytes* png = held(ClipFormat::kPng);
    if (png == nullptr) return std::nullopt;
    return std::pair{target, *png};
  }
  if (target == a_.bmp) {
    const Bytes* dib = held(ClipFormat::kDibV5);
    if (dib == nullptr) return std::nullopt;
    auto bmp = x11::bmp_from_dib(*dib);
    if (!bmp) return std::nullopt;
    return std::pair{target, std::move(*bmp)};
  }
  if (target == a_.kde_hint) {
    if (held(ClipFormat::kExcludeFromMonitor) == nullptr) return std::nullopt;
    return std::pair{target, as_bytes("secret")};
  }
  const std::pair<Atom, ClipFormat> markers[] = {{a_.exclude, ClipFormat::kExcludeFromMonitor},
                                                 {a_.viewer_ignore, ClipFormat::kViewerIgnore},
                                                 {a_.can_include, ClipFormat::kCanIncludeInHistory},
                                                 {a_.can_upload, ClipFormat::kCanUploadToCloud}};
  for (const auto& [atom, format] : markers) {
    if (target != atom) continue;
    const Bytes* v = held(format);
    if (v == nullptr) return std::nullopt;
    return std::pair{target, *v};
  }
  return std::nullopt;
}

void X11Clipboard::Impl::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy_;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Old clients name no property; the target then serves as one.
  const Atom property = request.property != None ? request.property : request.target;
  // A request from before we took the selection is for someone else's content.
  const bool ours = owned_ && request.selection == a_.clipboard &&
                    (request.time == CurrentTime || request.time >= owned_since_);
  if (ours) {
    if (request.target == a_.targets) {
      auto list = served_targets();
      std::vector<long> values(list.begin(), list.end());
      XChangeProperty(dpy_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
      reply.property = property;
    } else if (request.target == a_.timestamp) {
      long t = static_cast<long>(owned_since_);
      XChangeProperty(dpy_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      reply.property = property;
    } else if (auto data = served_data(request.target)) {
      auto& [type, bytes] = *data;
      if (bytes.size() <= chunk_bytes_) {
        XChangeProperty(dpy_, request.requestor, property, type, 8, PropModeReplace, bytes.data(),
                        static_cast<int>(bytes.size()));
      } else {
        // Too large for one request: announce the size and hand it over in
        // pieces, each when the requestor has deleted the previous one.
        Transfer t;
        t.requestor = request.requestor;
        t.property = property;
        t.type = type;
        t.data = std::make_shared<const Bytes>(std::move(bytes));
        t.deadline = SteadyClock::now() + options_.transfer_timeout;
        XSelectInput(dpy_, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(t.data->size());
        XChangeProperty(dpy_, request.requestor, property, a_.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_.push_back(std::move(t));
      }
      reply.property = property;
    }
  }
  XSendEvent(dpy_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy_);
}

void X11Clipboard::Impl::send_piece(Transfer& t) {
  const std::size_t n = std::min(chunk_bytes_, t.data->size() - std::min(t.offset, t.data->size()));
  // The empty piece (offset at the end) tells the requestor it has all.
  XChangeProperty(dpy_, t.requestor, t.property, t.type, 8, PropModeReplace,
                  n > 0 ? t.data->data() + t.offset : nullptr, static_cast<int>(n));
  t.offset += n > 0 ? n : 1;
  t.deadline = SteadyClock::now() + options_.transfer_timeout;
  XFlush(dpy_);
}

void X11Clipboard::Impl::expire_transfers() {
  const auto now = SteadyClock::now();
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (it->deadline > now) {
      ++it;
      continue;
    }
    logger().debug("dropping a clipboard transfer its requestor stopped taking");
    const Window w = it->requestor;
    it = transfers_.erase(it);
    forget_requestor(w);
  }
}

void X11Clipboard::Impl::forget_requestor(Window requestor) {
  for (const auto& t : transfers_) {
    if (t.requestor == requestor) return;
  }
  if (!broken_) XSelectInput(dpy_, requestor, NoEventMask);
}

// ---------------------------------------------------------------------------

namespace {

// The connection broke (the server went away). Xlib would end the process;
// returning marks the connection dead and every later call returns at once.
void on_connection_lost(Display* /*display*/, void* user_data) {
  static_cast<X11Clipboard::Impl*>(user_data)->mark_broken();
  logger().error("lost the X connection of the clipboard");
}

}  // namespace

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::connect(const X11ClipboardOptions& options) {
  const char* name = options.display_name.empty() ? nullptr : options.display_name.c_str();
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    return Error::unsupported("cannot open the X display " + std::string(XDisplayName(name)));
  }
  register_display(display);
  auto impl = std::make_unique<Impl>(display, options);
  XSetIOErrorExitHandler(display, on_connection_lost, impl.get());
  if (auto r = impl->init(); !r) return r.error();
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

std::uint32_t X11Clipboard::sequence_number() { return impl_->sequence_number(); }

bool X11Clipboard::try_open() {
  const bool opened = impl_->try_open();
  impl_->settle();
  return opened;
}

void X11Clipboard::close() { impl_->close(); }

bool X11Clipboard::has_format(ClipFormat format) {
  const bool present = impl_->has_format(format);
  impl_->settle();
  return present;
}

std::optional<Bytes> X11Clipboard::get(ClipFormat format) {
  auto value = impl_->get(format);
  impl_->settle();
  return value;
}

bool X11Clipboard::empty() {
  const bool owned = impl_->empty();
  impl_->settle();
  return owned;
}

bool X11Clipboard::set(ClipFormat format, Bytes data) { return impl_->set(format, std::move(data)); }
long X11Clipboard::last_error() { return impl_->last_error(); }
void X11Clipboard::pause(std::chrono::milliseconds wait) { impl_->pause(wait); }
int X11Clipboard::event_fd() { return impl_->event_fd(); }
bool X11Clipboard::process_events() { return impl_->process_events(); }
bool X11Clipboard::owns_selection() { return impl_->owns_selection(); }
unsigned X11Clipboard::conversions_asked() const { return impl_->conversions_asked(); }

}  // namespace qf::clipboard
