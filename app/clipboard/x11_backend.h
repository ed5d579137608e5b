// The system clipboard of an X11 desktop behind the clipboard module's
// backend interface: the platform layer's X11 selection (its connection,
// reading and serving: app/platform/x11_selection.h) adapted to the
// clipboard's formats. This file decides which desktop target carries which
// format and converts between the byte layouts of backend.h and the
// targets' values:
// - text <-> "UTF8_STRING" / "text/plain;charset=utf-8" (read as the first
//   of the two offered, made valid UTF-8; served cut at the first NUL);
// - "PNG" <-> "image/png"; the bitmap <-> "image/bmp" (the 14-byte file
//   header added or taken off);
// - the file list <-> "text/uri-list" (read also from
//   "x-special/gnome-copied-files", served as both, with "cut" when the
//   preferred drop effect says so);
// - the private-content markers are targets of the same names, and
//   "x-kde-passwordManagerHint" = "secret" counts as
//   "ExcludeClipboardContentFromMonitorProcessing" (a hint that cannot be
//   read counts too: better skip one copy than send a password).
//
// What we place is held here in the backend's layouts, exactly as placed:
// reads while we own the clipboard answer from it, and the selection asks
// for a target's value only when another program wants it.
//
// Opening: X11 has no clipboard lock; an open fails instead when the owner
// does not answer for its targets in time ("clipboard occupied"), and keeps
// failing without asking again for a short hold.
//
// Thread safety: like every backend, one thread (the clipboard thread)
// calls everything after connect().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/clipboard/backend.h"
#include "app/platform/x11_selection.h"
#include "core/result.h"

namespace qf::app::clipboard {

using X11ClipboardOptions = platform::X11SelectionOptions;

class X11Clipboard final : public ClipboardBackend, private platform::SelectionContent {
 public:
  // Opens the connection, checks XFixes and starts watching CLIPBOARD.
  static Result<std::unique_ptr<X11Clipboard>> connect(const X11ClipboardOptions& options = {});

  std::uint32_t sequence_number() override;
  bool try_open() override;
  void close() override;
  bool has_format(ClipFormat format) override;
  std::optional<std::vector<std::uint8_t>> get(ClipFormat format) override;
  bool empty() override;
  bool set(ClipFormat format, std::vector<std::uint8_t> data) override;
  long last_error() override;
  void pause(std::chrono::milliseconds wait) override;
  int event_fd() override;
  bool process_events() override;

  // Whether we own CLIPBOARD now (after handling what has arrived).
  bool owns_selection();
  // How many conversions this connection has asked the owner for; tests
  // check with it that reads of our own content never ask.
  unsigned conversions_asked() const;

 private:
  explicit X11Clipboard(std::unique_ptr<platform::X11Selection> selection);

  std::optional<std::vector<std::uint8_t>> read_foreign(ClipFormat format);
  bool hinted_secret();

  // SelectionContent: what we hold, as the desktop's targets.
  std::vector<std::string_view> targets() const override;
  std::optional<std::vector<std::uint8_t>> value(std::string_view target) const override;
  void reset() override { held_.clear(); }

  std::unique_ptr<platform::X11Selection> selection_;
  bool open_ = false;
  // What we offer while we own the selection. For a picture that is its
  // PNG and its bitmap (as large as its pixels): the one copy of the pixels
  // kept, because "image/bmp" is served from it and made from the PNG on
  // each request it would hold the clipboard thread (and every request
  // queued on it) for seconds per paste of a large picture.
  std::map<ClipFormat, std::vector<std::uint8_t>> held_;
  // The password manager's hint of one offer, once fetched.
  std::optional<std::pair<std::uint64_t, bool>> hint_;
};

}  // namespace qf::app::clipboard
