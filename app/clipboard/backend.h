// The system clipboard as the clipboard logic sees it: a handful of
// primitives that a platform layer serves (X11 for the product, memory for
// tests). The reading order, the retries, the concealment test and the
// format conversions live above this interface, so every platform behaves
// the same.
//
// Data forms. Every format travels in one fixed byte layout, whatever the
// platform keeps natively; a backend only maps formats:
// - kFileList: a DROPFILES block (20-byte header: offset of the list, point,
//   non-client flag, wide flag; then the paths, each NUL-terminated, then one
//   more NUL). Wide lists are UTF-16LE; narrow ones hold the path bytes.
// - kText: UTF-16LE code units with the terminating NUL unit, exactly as the
//   block holds them (anything behind the terminator included).
// - kPng: the bytes of a PNG file.
// - kDibV5: a packed device-independent bitmap (header, masks or colour
//   table, pixel rows) without the 14-byte BMP file header.
// - kPreferredDropEffect, kCanIncludeInHistory, kCanUploadToCloud: a
//   little-endian 32-bit value (a backend whose platform hands such values
//   over in wider integers converts them to these 4 bytes).
// - kExcludeFromMonitor, kViewerIgnore: only their presence counts. A backend
//   also reports kExcludeFromMonitor present for its desktop's own marker of
//   private content (a password manager's copy).
//
// Sequence number: changes on every change of the content, our own writes
// included, and already reflects a write when empty()/set() have returned
// (otherwise our own write would later look like a copy made by the user).
//
// Opening: where the platform has no exclusive lock, try_open() fails when
// the content's owner does not answer in time, so "clipboard occupied" and
// its retries keep their meaning. While we own the content, reads answer
// from what we placed, never by asking ourselves.
//
// Thread safety: a backend belongs to the clipboard thread; only that thread
// calls it (the in-memory backend's test controls excepted).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qf::app::clipboard {

enum class ClipFormat : std::uint8_t {
  kFileList,             // a list of files ("CF_HDROP")
  kText,                 // Unicode text ("CF_UNICODETEXT")
  kPng,                  // the registered format "PNG"
  kDibV5,                // a bitmap with a version-5 header ("CF_DIBV5")
  kPreferredDropEffect,  // "Preferred DropEffect": 1 = copy
  kExcludeFromMonitor,   // "ExcludeClipboardContentFromMonitorProcessing"
  kViewerIgnore,         // "Clipboard Viewer Ignore"
  kCanIncludeInHistory,  // "CanIncludeInClipboardHistory"
  kCanUploadToCloud,     // "CanUploadToCloudClipboard"
};

// The format's system name, for logs and for backends that register names.
std::string_view format_name(ClipFormat format);

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;

  // The current sequence number; cheap, called every check interval.
  virtual std::uint32_t sequence_number() = 0;

  // One attempt to take the clipboard for reading or writing; false when
  // another party holds it. Every successful open is paired with close().
  virtual bool try_open() = 0;
  virtual void close() = 0;

  // Up to `attempts` tries of try_open(), with pause(`wait`) after each
  // failed one, except after the last one unless `wait_after_last`.
  bool open(int attempts, std::chrono::milliseconds wait, bool wait_after_last = false);

  // Whether the format is on the clipboard; needs no open.
  virtual bool has_format(ClipFormat format) = 0;

  // The format's bytes, or none when it is absent or cannot be fetched.
  // REQUIRES: open.
  virtual std::optional<std::vector<std::uint8_t>> get(ClipFormat format) = 0;

  // Clears the clipboard and makes us its owner; false on failure.
  // REQUIRES: open.
  virtual bool empty() = 0;
  // Adds one format to what we own; false when the system refused it.
  // REQUIRES: open, after empty().
  virtual bool set(ClipFormat format, std::vector<std::uint8_t> data) = 0;
  // The platform's code for the last failure of empty(), for error texts.
  virtual long last_error() { return 0; }

  // Every wait of the clipboard logic goes through here, so a backend that
  // must keep serving its platform while waiting can, and tests can record
  // waits instead of sleeping.
  virtual void pause(std::chrono::milliseconds wait);

  // A descriptor that becomes readable when the platform has events for us
  // (-1: none). The clipboard thread polls it beside its request channel and
  // calls process_events() before each wait, so another program's requests
  // for our content are served while the thread idles.
  virtual int event_fd() { return -1; }
  // Serves what has arrived without blocking. True when the platform has
  // reported a change of the content since sequence_number() last answered:
  // the thread then runs its change check at once instead of at the next
  // interval. A backend without events answers false, leaving the interval
  // as the only trigger.
  virtual bool process_events() { return false; }
};

// Closes an opened clipboard on every way out of a step.
class OpenGuard {
 public:
  explicit OpenGuard(ClipboardBackend& b) : b_(b) {}
  ~OpenGuard() { b_.close(); }
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;

 private:
  ClipboardBackend& b_;
};

}  // namespace qf::app::clipboard
