// A Shell for tests and the device harness: records every event, window
// request, opener call, exit and restart instead of showing anything, and
// runs run_on_main() tasks on a stand-in main thread of its own.
//
// There are no windows: has_window, show_window and hide_window answer false
// (the requests are still recorded). open_with_system records the target and
// answers true; open_path and reveal_path record their path and answer the
// error set by set_opener_error (none: success).
//
// Thread safety: every member may be called from any thread. drain_main must
// not be called from the stand-in main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/state/shell.h"

namespace qf::test {

struct RecordedEvent {
  std::optional<std::string> label;  // none: sent to every window
  std::string event;
  std::string payload;  // JSON text as emitted

  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

struct WindowRequest {
  std::string op;  // "has", "show", "hide"; "sync-mark" and "pets" with label "on" or "off"
  std::string label;

  friend bool operator==(const WindowRequest&, const WindowRequest&) = default;
};

struct OpenerCall {
  std::string op;  // "open" or "reveal"
  std::string path;

  friend bool operator==(const OpenerCall&, const OpenerCall&) = default;
};

class RecordingShell final : public app::Shell {
 public:
  RecordingShell();
  // Runs the tasks already queued for the main thread, then stops it.
  ~RecordingShell() override;
  RecordingShell(const RecordingShell&) = delete;
  RecordingShell& operator=(const RecordingShell&) = delete;

  void emit(std::string_view event, std::string payload_json) override;
  std::optional<std::string> emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  // From now on emit_to fails with `error` for `event` (recording nothing).
  void fail_emit(std::string event, std::string error);
  bool has_window(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  void run_on_main(std::function<void()> task) override;
  bool open_with_system(std::string_view target) override;
  std::optional<std::string> open_path(const std::string& path) override;
  std::optional<std::string> reveal_path(const std::string& path) override;
  void exit(int code) override;
  void restart() override;
  void set_tray_sync_mark(bool on) override;
  void apply_pet_switch(bool enabled) override;

  // Everything recorded since construction or the last clear(), in order.
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view event) const;
  std::size_t count(std::string_view event) const;

  // Waits until at least `n` events named `event` are recorded; false when
  // the time runs out first.
  bool wait_for_count(std::string_view event, std::size_t n, std::chrono::milliseconds timeout) const;
  // The first event named `event`, waiting for it up to `timeout`.
  std::optional<RecordedEvent> wait_for_event(std::string_view event, std::chrono::milliseconds timeout) const;

  std::vector<WindowRequest> window_requests() const;
  std::vector<std::string> opened() const;
  std::vector<OpenerCall> opener_calls() const;
  void set_opener_error(std::optional<std::string> error);
  std::vector<int> exit_codes() const;
  int restart_count() const;

  // Forgets every record (events, window requests, opener calls, exits,
  // restarts).
  void clear();

  // Waits until every task queued on the main thread before the call has
  // run; false when the time runs out first.
  bool drain_main(std::chrono::milliseconds timeout);
  std::thread::id main_thread_id() const { return main_id_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }

 private:
  void record(RecordedEvent e);
  void main_loop();

  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedEvent> events_;
  std::vector<std::pair<std::string, std::string>> emit_failures_;  // event, error
  std::vector<WindowRequest> window_requests_;
  std::vector<std::string> opened_;
  std::vector<OpenerCall> opener_calls_;
  std::optional<std::string> opener_error_;
  std::vector<int> exit_codes_;
  int restarts_ = 0;

  std::mutex main_mu_;
  std::condition_variable main_cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread main_;
  std::thread::id main_id_;
};

}  // namespace qf::test
