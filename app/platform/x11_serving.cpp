// Owning the selection and serving it: TARGETS, TIMESTAMP and the targets
// of what we hold, values too large for one request in pieces.
#include "app/platform/x11_connection.h"

#include <algorithm>

namespace qf::app::platform::x11 {

bool Server::take(SelectionContent& content) {
  Display* dpy = conn_.display();
  const Atom clipboard = conn_.atoms().clipboard;
  // The time probe is answered after everything the server sent before it,
  // and waiting for it handles all of that first, so a clear from before
  // this take cannot take the new ownership away: no separate sync needed.
  const Time now = conn_.server_time();
  XSetSelectionOwner(dpy, clipboard, conn_.window(), now);
  if (XGetSelectionOwner(dpy, clipboard) != conn_.window()) {
    logger().warn("could not take the clipboard selection");
    return false;
  }
  owned_ = true;
  owned_since_ = now;
  content_ = &content;
  content_->reset();
  filling_ = true;
  return true;
}

void Server::publish() {
  if (!filling_) return;
  filling_ = false;
  std::vector<XSelectionRequestEvent> held;
  held.swap(held_requests_);
  // Requests for a selection lost meanwhile are refused by on_request.
  for (const auto& request : held) on_request(request);
}

void Server::on_clear(const XSelectionClearEvent& e) {
  // A clear that was queued before we took the selection again is stale;
  // the server knows who owns it now.
  if (e.selection == conn_.atoms().clipboard && owned_ &&
      XGetSelectionOwner(conn_.display(), conn_.atoms().clipboard) != conn_.window()) {
    owned_ = false;
    if (content_ != nullptr) content_->reset();
    content_ = nullptr;
  }
}

std::vector<Atom> Server::served_targets() {
  std::vector<Atom> out = {conn_.atoms().targets, conn_.atoms().timestamp};
  if (content_ != nullptr) {
    for (std::string_view name : content_->targets()) out.push_back(conn_.atom(name));
  }
  return out;
}

void Server::on_request(const XSelectionRequestEvent& request) {
  // The content is being filled: answered by publish(). The clipboard
  // thread fills it without handling events in between, so only what Xlib
  // had queued at the take can arrive here; past the bound it is refused.
  if (filling_ && held_requests_.size() < kMaxHeldRequests) {
    held_requests_.push_back(request);
    return;
  }
  Display* dpy = conn_.display();
  const auto& a = conn_.atoms();
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Old clients name no property; the target then serves as one.
  const Atom property = request.property != None ? request.property : request.target;
  // A request from before we took the selection is for someone else's content.
  const bool ours = !filling_ && owned_ && content_ != nullptr && request.selection == a.clipboard &&
                    (request.time == CurrentTime || request.time >= owned_since_);
  if (ours) {
    if (request.target == a.targets) {
      auto list = served_targets();
      std::vector<long> values(list.begin(), list.end());
      XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
      reply.property = property;
    } else if (request.target == a.timestamp) {
      long t = static_cast<long>(owned_since_);
      XChangeProperty(dpy, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      reply.property = property;
    } else if (auto bytes = content_->value(conn_.name_of(request.target))) {
      const Atom type = request.target;
      if (bytes->size() <= conn_.chunk_bytes()) {
        XChangeProperty(dpy, request.requestor, property, type, 8, PropModeReplace, bytes->data(),
                        static_cast<int>(bytes->size()));
      } else {
        // Too large for one request: announce the size and hand it over in
        // pieces, each when the requestor has deleted the previous one.
        Transfer t;
        t.requestor = request.requestor;
        t.property = property;
        t.type = type;
        t.data = std::make_shared<const Bytes>(std::move(*bytes));
        t.deadline = SteadyClock::now() + conn_.options().transfer_timeout;
        XSelectInput(dpy, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(t.data->size());
        XChangeProperty(dpy, request.requestor, property, a.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_.push_back(std::move(t));
      }
      reply.property = property;
    }
  }
  XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy);
}

void Server::on_property_deleted(const XPropertyEvent& e) {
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
}

void Server::send_piece(Transfer& t) {
  const std::size_t n = std::min(conn_.chunk_bytes(), t.data->size() - std::min(t.offset, t.data->size()));
  // The empty piece (offset at the end) tells the requestor it has all.
  XChangeProperty(conn_.display(), t.requestor, t.property, t.type, 8, PropModeReplace,
                  n > 0 ? t.data->data() + t.offset : nullptr, static_cast<int>(n));
  t.offset += n > 0 ? n : 1;
  t.deadline = SteadyClock::now() + conn_.options().transfer_timeout;
  XFlush(conn_.display());
}

void Server::expire_transfers() {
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

void Server::forget_requestor(Window requestor) {
  for (const auto& t : transfers_) {
    if (t.requestor == requestor) return;
  }
  if (!conn_.broken()) XSelectInput(conn_.display(), requestor, NoEventMask);
}

}  // namespace qf::app::platform::x11
