// The clipboard thread: notices new copies made on this device, skips
// private ones, records each new copy and hands it to the groups, and serves
// the read and write requests of the rest of the program.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/clipboard/backend.h"
#include "app/clipboard/channel.h"
#include "app/clipboard/clip_frame.h"
#include "app/clipboard/content.h"
#include "app/clipboard/reader.h"
#include "app/clipboard/writer.h"
#include "core/result.h"
#include "core/time/clock.h"

namespace qf::app::clipboard {

// What the clipboard thread needs from the rest of the program. Called on the
// clipboard thread; none of them may wait on the network or on the thread's
// own requests.
class ClipboardHost {
 public:
  virtual ~ClipboardHost() = default;

  // A new copy made on this device: put it at the front of the history under
  // `entry_id` (origin "local", this device's name) and announce the change.
  virtual void record_local_clip(const std::string& entry_id, const ClipContent& content) = 0;

  // Synchronisation is on and the copy may go out: collect the devices of
  // the clipboard-sharing groups; when there is at least one, call `build`
  // once and, when it yields a clip, start one send per device without
  // waiting for them. `build` reads the files of a file list, so it must not
  // be called when nobody would receive the clip.
  virtual void share_local_clip(const std::function<std::optional<OutgoingClip>()>& build) = 0;

  // Tells the user why a copy of files was not sent.
  virtual void show_notice(const std::string& text) = 0;

  // Decodes another program's bitmap read from the clipboard, outside this
  // process (BitmapDecoder). May take as long as decoding takes; none by
  // default: a bitmap is then not taken.
  virtual Result<image::Image> decode_bitmap(image::ByteView) {
    return Error::unsupported("no picture decoder for a bitmap");
  }
};

// The step logic of the thread, without the thread: tests drive it directly.
class ClipboardWatcher {
 public:
  ClipboardWatcher(ClipboardBackend& backend, ClipboardHost& host, const std::atomic<bool>& sync_enabled,
                   FileCopyReport& report, FileListRunner run_script = {}, Clock clock = system_clock());

  // How one change check ended.
  enum class Check { kUnchanged, kConcealed, kNothing, kReadFailed, kGaveUp, kRepeat, kNewClip };

  // Takes the current sequence number and the id of the content present now,
  // which is thus neither recorded nor sent.
  void start();
  Check change_check();
  ReadOutcome serve_read();
  // Runs a change check first when the clipboard changed since the last
  // one, so a copy not yet seen is recorded and shared before the write
  // replaces it.
  WriteOutcome serve_write(const ClipContent& content, bool broadcast, EncodedPicture* encoded = nullptr);

  std::uint32_t last_seq() const { return last_seq_; }
  const std::optional<std::string>& last_id() const { return last_id_; }
  std::uint32_t read_failures() const { return read_failures_; }
  // How many change checks have run to their end. Any thread may read it:
  // tests wait on it to know that a check which would have seen a change
  // has run.
  std::uint64_t checks_run() const { return checks_run_.load(); }

  ClipboardBackend& backend() { return backend_; }

 private:
  Check check_for_change();
  ReadOutcome read();

  ClipboardBackend& backend_;
  ClipboardHost& host_;
  const std::atomic<bool>& sync_enabled_;
  WriteEnv write_env_;
  Clock clock_;
  std::uint32_t last_seq_ = 0;
  std::optional<std::string> last_id_;
  std::uint32_t read_failures_ = 0;
  std::atomic<std::uint64_t> checks_run_{0};
};

// A change check gives up on a content it cannot read after this many
// failures in a row (about 5 s at the normal pace).
inline constexpr std::uint32_t kMaxReadFailures = 20;
inline constexpr std::chrono::milliseconds kCheckInterval{250};

// The thread's loop: runs start(), then serves requests, and runs a change
// check as soon as the backend reports a change, or else after each
// `interval` without a request. Returns when every sender is gone.
void clipboard_watch_loop(ClipboardReceiver& rx, ClipboardWatcher& watcher,
                          std::chrono::milliseconds interval = kCheckInterval);

// Starts the thread named "clipboard" running clipboard_watch_loop. The
// watcher (and what it refers to) must outlive the thread; join it after
// dropping every sender. Fails with "spawn clipboard thread".
Result<std::thread> start_clipboard_thread(ClipboardReceiver rx, ClipboardWatcher& watcher,
                                           std::chrono::milliseconds interval = kCheckInterval);

}  // namespace qf::app::clipboard
