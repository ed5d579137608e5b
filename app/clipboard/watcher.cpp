#include "app/clipboard/watcher.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <system_error>

#include "app/clipboard/reader.h"
#include "core/crypto/encoding.h"
#include "core/log/log.h"

namespace qf::app::clipboard {
namespace {

spdlog::logger& logger() { return qf::log::get("clipboard"); }

}  // namespace

ClipboardWatcher::ClipboardWatcher(ClipboardBackend& backend, ClipboardHost& host,
                                   const std::atomic<bool>& sync_enabled, FileCopyReport& report,
                                   FileListRunner run_script, Clock clock)
    : backend_(backend),
      host_(host),
      sync_enabled_(sync_enabled),
      write_env_{backend, report, std::move(run_script)},
      clock_(std::move(clock)) {}

ReadOutcome ClipboardWatcher::read() {
  return read_clipboard(backend_, [this](image::ByteView block) { return host_.decode_bitmap(block); });
}

void ClipboardWatcher::start() {
  last_seq_ = backend_.sequence_number();
  auto first = read();
  if (first && first->has_value()) last_id_ = clip_content_id(**first);
  read_failures_ = 0;
}

ClipboardWatcher::Check ClipboardWatcher::change_check() {
  const Check result = check_for_change();
  ++checks_run_;
  return result;
}

ClipboardWatcher::Check ClipboardWatcher::check_for_change() {
  const std::uint32_t seq = backend_.sequence_number();
  if (seq == last_seq_) return Check::kUnchanged;

  if (is_concealed_clipboard(backend_)) {
    last_seq_ = seq;
    logger().info("skipping concealed clipboard item (password manager)");
    return Check::kConcealed;
  }

  auto read = this->read();
  if (!read) {
    if (++read_failures_ <= kMaxReadFailures) return Check::kReadFailed;
    logger().warn("giving up reading clipboard: {}", read.error().detail());
    last_seq_ = seq;
    read_failures_ = 0;
    return Check::kGaveUp;
  }
  read_failures_ = 0;
  last_seq_ = seq;
  if (!read->has_value()) return Check::kNothing;

  const ClipContent& content = **read;
  std::string id = clip_content_id(content);
  if (last_id_ == id) return Check::kRepeat;
  last_id_ = std::move(id);

  const std::string entry_id = crypto::new_uuid_v4();
  // The sends start first and run on their own while the history entry is
  // made here: a picture's thumbnail and the history's save take longer
  // than the copy needs to leave.
  if (sync_enabled_.load()) {
    host_.share_local_clip([&]() -> std::optional<OutgoingClip> {
      ClipBuild built = build_outgoing_clip(content, entry_id, clock_());
      if (!built.notice.empty()) host_.show_notice(built.notice);
      return std::move(built.clip);
    });
  }
  host_.record_local_clip(entry_id, content);
  return Check::kNewClip;
}

ReadOutcome ClipboardWatcher::serve_read() {
  if (is_concealed_clipboard(backend_)) return std::optional<ClipContent>{};
  return read();
}

WriteOutcome ClipboardWatcher::serve_write(const ClipContent& content, bool broadcast, EncodedPicture* encoded) {
  // A copy made here since the last check is looked at before this write
  // replaces it. The thread serves a request before its next check, so a
  // clip arriving from a peer in that gap would otherwise hide the copy: the
  // sequence number taken after a received clip's write passes over it, and
  // it would be neither recorded nor sent.
  if (backend_.sequence_number() != last_seq_) change_check();
  WriteOutcome written = write_clip_content(write_env_, content, encoded);
  if (written && !broadcast) {
    // Our own write is not a copy made by the user: remember it as seen.
    // The id is that of the content as asked for, not as it reads back.
    last_seq_ = backend_.sequence_number();
    last_id_ = clip_content_id(content);
  }
  return written;
}

void clipboard_watch_loop(ClipboardReceiver& rx, ClipboardWatcher& watcher, std::chrono::milliseconds interval) {
  using SteadyClock = std::chrono::steady_clock;
  watcher.start();
  ClipboardBackend& backend = watcher.backend();
  for (;;) {
    const auto deadline = SteadyClock::now() + interval;
    for (;;) {
      auto polled = rx.try_receive();
      if (std::holds_alternative<ClipboardReceiver::Closed>(polled)) return;
      if (auto* request = std::get_if<ClipboardRequest>(&polled)) {
        if (auto* w = std::get_if<WriteRequest>(request)) {
          WriteOutcome out = watcher.serve_write(w->content, w->broadcast, w->encoded ? &*w->encoded : nullptr);
          w->reply.send(std::move(out));
        } else {
          auto& r = std::get<ReadRequest>(*request);
          r.reply.send(watcher.serve_read());
        }
        break;  // a request starts a new quiet period
      }
      // The platform's events first: serving them may report a new copy
      // (also one counted while a request was served), which is checked
      // now rather than at the end of the interval. Our own writes are
      // counted before they return, so they never wake a check that finds
      // anything; the interval stays the upper bound and the only trigger
      // on platforms without events.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (backend.process_events() || left.count() <= 0) {
        watcher.change_check();
        break;
      }
      pollfd fds[2] = {{rx.notify_fd(), POLLIN, 0}, {backend.event_fd(), POLLIN, 0}};
      const nfds_t n = fds[1].fd >= 0 ? 2 : 1;
      int ready = ::poll(fds, n, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        logger().error("clipboard wait failed: {}", std::error_code(errno, std::system_category()).message());
        backend.pause(interval);
      }
    }
  }
}

Result<std::thread> start_clipboard_thread(ClipboardReceiver rx, ClipboardWatcher& watcher,
                                           std::chrono::milliseconds interval) {
  try {
    std::thread t([rx = std::move(rx), &watcher, interval]() mutable {
      pthread_setname_np(pthread_self(), "clipboard");
      clipboard_watch_loop(rx, watcher, interval);
    });
    return t;
  } catch (const std::system_error&) {
    return Error::io("spawn clipboard thread");
  }
}

}  // namespace qf::app::clipboard
