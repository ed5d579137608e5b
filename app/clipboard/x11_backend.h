// The system clipboard of an X11 desktop (the CLIPBOARD selection) behind the
// clipboard module's backend interface, on Xlib and the XFixes extension.
//
// The backend keeps an X connection of its own, used by nothing else, so the
// clipboard thread can wait on it and serve other programs without touching
// the window thread. What it maps:
// - sequence number: a count of the XFixes owner-change events for CLIPBOARD
//   (a new owner, also our own, or no owner when the owner exits). Before
//   the count is read the connection is synchronised and the pending events
//   are handled, so our own write is counted by the time it has returned.
// - formats: text <-> "UTF8_STRING" / "text/plain;charset=utf-8"; "PNG" <->
//   "image/png"; the bitmap <-> "image/bmp" (the 14-byte file header added or
//   taken off); the file list <-> "text/uri-list" (read also from
//   "x-special/gnome-copied-files", written to both); the private-content
//   markers are targets of the same names, and "x-kde-passwordManagerHint"
//   = "secret" counts as "ExcludeClipboardContentFromMonitorProcessing".
// - opening: X11 has no clipboard lock; an open fails instead when the owner
//   does not answer a request for its targets in time ("clipboard occupied"),
//   and keeps failing without asking again for a short hold, so the quick
//   retries of the clipboard logic do not each wait for a dead owner.
// - writing: empty() takes the selection with a real server timestamp; the
//   formats set afterwards are served from memory (TARGETS, TIMESTAMP and
//   the formats, large data incrementally) for as long as we own it. Reads
//   while we own it answer from memory too: asking ourselves would block.
//
// Waiting: event_fd() is the connection's descriptor; when it is readable,
// process_events() serves what arrived without blocking, and reports an
// owner change counted since the sequence number was last read, so the
// clipboard thread checks a new copy the moment it is made. pause() serves
// requests while it waits.
//
// Errors: connect() fails when there is no display or no XFixes. X protocol
// errors on our connection (a requestor window that vanished mid-transfer)
// are logged and ignored; errors on other connections go to the handler
// that was installed before ours. When the connection breaks, the backend
// stops: opens fail and the sequence number stays.
//
// Thread safety: like every backend, one thread (the clipboard thread) calls
// everything after connect().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/clipboard/backend.h"
#include "core/result.h"

namespace qf::clipboard {

struct X11ClipboardOptions {
  // The display to connect to; empty means $DISPLAY.
  std::string display_name;
  // How long one step of a conversion waits for the owner (the answer to a
  // request, or the next piece of an incremental transfer).
  std::chrono::milliseconds answer_timeout{1000};
  // How long an owner that did not answer is taken as still not answering.
  std::chrono::milliseconds unanswered_hold{200};
  // Largest value of one format we accept from another program.
  std::size_t max_read_bytes = std::size_t{256} << 20;
  // Data above this size is served incrementally, in pieces of this size
  // (smaller when the server's request limit is smaller).
  std::size_t incr_chunk_bytes = std::size_t{256} << 10;
  // An incremental transfer whose requestor takes no piece for this long is
  // dropped.
  std::chrono::milliseconds transfer_timeout{5000};
};

class X11Clipboard final : public clipboard::ClipboardBackend {
 public:
  // Opens the connection, checks XFixes and starts watching CLIPBOARD.
  static Result<std::unique_ptr<X11Clipboard>> connect(const X11ClipboardOptions& options = {});
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::uint32_t sequence_number() override;
  bool try_open() override;
  void close() override;
  bool has_format(clipboard::ClipFormat format) override;
  std::optional<std::vector<std::uint8_t>> get(clipboard::ClipFormat format) override;
  bool empty() override;
  bool set(clipboard::ClipFormat format, std::vector<std::uint8_t> data) override;
  long last_error() override;
  void pause(std::chrono::milliseconds wait) override;
  int event_fd() override;
  bool process_events() override;

  // Whether we own CLIPBOARD now (after handling what has arrived).
  bool owns_selection();
  // How many conversions this connection has asked the owner for; tests
  // check with it that reads of our own content never ask.
  unsigned conversions_asked() const;

  class Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Conversions between the interface's byte layouts and X11 targets; pure,
// exposed for tests.
namespace x11 {

// "file://" URI of an absolute path: every byte other than letters, digits,
// "-._~" and "/" percent-encoded. None for a relative or empty path.
std::optional<std::string> file_uri(std::string_view path);
// The path of a local "file://" URI ("file:///p" or "file://localhost/p"),
// percent-decoded; none for other schemes or hosts, bad escapes, an encoded
// NUL or a relative path.
std::optional<std::string> path_from_file_uri(std::string_view uri);

// The local paths of a "text/uri-list" (lines ending CRLF or LF, "#"
// comments; other URIs are skipped) or of "x-special/gnome-copied-files"
// (its first line "copy" or "cut" is skipped).
std::vector<std::string> paths_from_uri_list(std::string_view text);
std::vector<std::string> paths_from_gnome_copied_files(std::string_view text);
// A "text/uri-list" (each URI followed by CRLF) and the
// "x-special/gnome-copied-files" value ("copy" or "cut", then one URI per
// line) for the paths; relative paths are left out.
std::string uri_list(const std::vector<std::string>& paths);
std::string gnome_copied_files(const std::vector<std::string>& paths, bool cut);

// A BMP file for a packed bitmap (the file header in front, its data offset
// past the header, masks and colour table); none when the header is not one
// of a bitmap or does not fit.
std::optional<std::vector<std::uint8_t>> bmp_from_dib(std::span<const std::uint8_t> dib);
// The packed bitmap inside a BMP file; none without the "BM" file header.
std::optional<std::vector<std::uint8_t>> dib_from_bmp(std::span<const std::uint8_t> bmp);

}  // namespace x11

}  // namespace qf::clipboard
