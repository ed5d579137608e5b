// Reading another program's content: learning what the owner offers and
// converting one target, incrementally when the owner sends it in pieces.
#include "app/platform/x11_connection.h"

#include <algorithm>
#include <span>

namespace qf::app::platform::x11 {
namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) |
                                    (static_cast<std::uint32_t>(b[off + 3]) << 24));
}

}  // namespace

void Reader::on_selection_notify(const XSelectionEvent& e) {
  if (read_ && !read_->notified && e.requestor == conn_.window() && e.selection == conn_.atoms().clipboard &&
      e.target == read_->target && (e.property == read_->property || e.property == None)) {
    read_->notified = true;
    read_->reply_property = e.property;
  }
}

void Reader::on_own_property(const XPropertyEvent& e) {
  // Only values written after the reply count as pieces: the owner sets the
  // first value before it sends the reply.
  if (read_ && read_->notified && e.atom == read_->property && e.state == PropertyNewValue) read_->piece = true;
}

std::optional<Reader::Property> Reader::read_property(Window window, Atom property, std::size_t limit,
                                                      bool& too_big) {
  Display* dpy = conn_.display();
  too_big = false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  // First only the size, so nothing is fetched past the limit.
  if (XGetWindowProperty(dpy, window, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                         &raw) != Success) {
    return std::nullopt;
  }
  if (raw != nullptr) XFree(raw);
  if (type == None) return std::nullopt;
  if (after > limit) {
    too_big = true;
    XDeleteProperty(dpy, window, property);
    return std::nullopt;
  }
  raw = nullptr;
  if (XGetWindowProperty(dpy, window, property, 0, static_cast<long>((after + 3) / 4), True, AnyPropertyType, &type,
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

Reader::Answer Reader::convert(Atom target, std::size_t limit, Property& out) {
  Display* dpy = conn_.display();
  const Window window = conn_.window();
  const auto answer_timeout = conn_.options().answer_timeout;
  // Properties rotate, so a late answer to an abandoned request lands
  // elsewhere than the one we wait on.
  const Atom property = conn_.atoms().read_props[next_read_prop_++ % 4];
  XDeleteProperty(dpy, window, property);
  read_ = PendingRead{target, property};
  XConvertSelection(dpy, conn_.atoms().clipboard, target, property, window, CurrentTime);

  struct Clear {
    std::optional<PendingRead>& r;
    ~Clear() { r.reset(); }
  } clear{read_};

  if (!conn_.wait_until([&] { return read_->notified; }, SteadyClock::now() + answer_timeout)) {
    return conn_.broken() ? Answer::kFailed : Answer::kTimeout;
  }
  if (read_->reply_property == None) return Answer::kRefused;
  bool too_big = false;
  read_->piece = false;
  auto first = read_property(window, property, limit, too_big);
  if (too_big) return Answer::kTooBig;
  if (!first) return Answer::kFailed;
  if (first->type != conn_.atoms().incr) {
    out = std::move(*first);
    return Answer::kData;
  }

  // Incremental: the deletion above asked for the first piece; each piece
  // read and deleted asks for the next; an empty piece ends it. The
  // announced size is only a lower bound and allocates nothing.
  out = Property{};
  for (;;) {
    if (!conn_.wait_until([&] { return read_->piece; }, SteadyClock::now() + answer_timeout)) {
      XDeleteProperty(dpy, window, property);
      return conn_.broken() ? Answer::kFailed : Answer::kTimeout;
    }
    read_->piece = false;
    auto piece = read_property(window, property, limit - out.data.size(), too_big);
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

bool Reader::learn_offer(std::uint32_t seq) {
  const auto now = SteadyClock::now();
  if (offer_ && offer_->seq == seq) {
    if (offer_->answered) return true;
    if (now - offer_->asked < conn_.options().unanswered_hold) return false;
  }
  offer_ = Offer{seq, false, now, {}};
  ++offer_serial_;
  const Window owner = XGetSelectionOwner(conn_.display(), conn_.atoms().clipboard);
  if (owner == None || owner == conn_.window()) {
    // Nobody owns it (nothing to read), or a leftover of our own ownership
    // that we already gave up: never ask ourselves.
    offer_->answered = true;
    return true;
  }
  Property targets;
  const Answer answer = convert(conn_.atoms().targets, 1u << 20, targets);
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

void Reader::forget_offer() {
  offer_.reset();
  ++offer_serial_;
}

bool Reader::offers(Atom target) const {
  return offer_ && std::find(offer_->targets.begin(), offer_->targets.end(), target) != offer_->targets.end();
}

std::optional<Bytes> Reader::fetch(Atom target) {
  Property p;
  const Answer answer = convert(target, conn_.options().max_read_bytes, p);
  if (answer == Answer::kData) return std::move(p.data);
  if (answer == Answer::kTimeout && offer_) {
    // An owner that stops answering is occupied for the next open too.
    offer_->answered = false;
    offer_->asked = SteadyClock::now();
  }
  if (answer == Answer::kTooBig) {
    logger().warn("clipboard value larger than {} bytes ignored", conn_.options().max_read_bytes);
  }
  return std::nullopt;
}

}  // namespace qf::app::platform::x11
