/*
 * Stores what the program asks of its shell in lists that tests read back as copies, and runs
 * queued tasks in order on one thread of its own. mu_ guards the records and the scripted
 * failures, main_mu_ guards the task queue, and no method holds both. Recording an event wakes the
 * waiting methods, which look through the whole list again.
 */
#include "support/recording_shell.h"

#include <algorithm>
#include <cassert>
#include <future>
#include <memory>

namespace qf::test {

RecordingShell::RecordingShell() {
  main_ = std::thread([this] { main_loop(); });
  // Set after the thread has started, yet no task can read it too early: tasks are queued only
  // once the constructor has returned.
  main_id_ = main_.get_id();
}

RecordingShell::~RecordingShell() {
  {
    // Setting the flag under the lock keeps the loop from missing the wake-up between checking its
    // condition and going to sleep.
    std::lock_guard lock(main_mu_);
    stopping_ = true;
  }
  main_cv_.notify_all();
  // The remaining tasks may still record here, since the members are destroyed only after the
  // join.
  main_.join();
}

void RecordingShell::main_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(main_mu_);
      main_cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything queued has run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so a task may call run_on_main itself. An exception leaving a task
    // would end the process.
    task();
  }
}

void RecordingShell::record(RecordedEvent e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // All waiters are woken because each may be waiting for a different event name.
  recorded_.notify_all();
}

void RecordingShell::emit(std::string_view event, std::string payload_json) {
  record({std::nullopt, std::string(event), std::move(payload_json)});
}

std::optional<std::string> RecordingShell::emit_to(std::string_view label, std::string_view event,
                                                   std::string payload_json) {
  {
    std::lock_guard lock(mu_);
    // Only the event name counts, not the label. The first entry wins, so a second fail_emit for
    // the same event leaves the earlier error in force.
    for (const auto& [name, error] : emit_failures_) {
      if (name == event) return error;
    }
  }
  // record() takes mu_ itself, so the lock above has to be released first.
  record({std::string(label), std::string(event), std::move(payload_json)});
  return std::nullopt;
}

void RecordingShell::fail_emit(std::string event, std::string error) {
  std::lock_guard lock(mu_);
  emit_failures_.emplace_back(std::move(event), std::move(error));
}

bool RecordingShell::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  window_requests_.push_back({"has", std::string(label)});
  return false;
}

bool RecordingShell::show_window(std::string_view label) {
  std::lock_guard lock(mu_);
  window_requests_.push_back({"show", std::string(label)});
  return false;
}

bool RecordingShell::hide_window(std::string_view label) {
  std::lock_guard lock(mu_);
  window_requests_.push_back({"hide", std::string(label)});
  return false;
}

void RecordingShell::run_on_main(std::function<void()> task) {
  {
    std::lock_guard lock(main_mu_);
    tasks_.push_back(std::move(task));
  }
  // One wake-up is enough, as only the main loop waits on this condition.
  main_cv_.notify_one();
}

void RecordingShell::set_tray_sync_mark(bool on) {
  std::lock_guard lock(mu_);
  window_requests_.push_back({"sync-mark", on ? "on" : "off"});
}

void RecordingShell::apply_pet_switch(bool enabled) {
  std::lock_guard lock(mu_);
  window_requests_.push_back({"pets", enabled ? "on" : "off"});
}

bool RecordingShell::open_with_system(std::string_view target) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(target);
  return true;
}

void RecordingShell::exit(int code) {
  {
    std::lock_guard lock(mu_);
    exit_codes_.push_back(code);
  }
  recorded_.notify_all();
}

void RecordingShell::restart() {
  {
    std::lock_guard lock(mu_);
    ++restarts_;
  }
  recorded_.notify_all();
}

std::vector<RecordedEvent> RecordingShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordedEvent> RecordingShell::events_named(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

std::size_t RecordingShell::count(std::string_view event) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const RecordedEvent& e) { return e.event == event; }));
}

bool RecordingShell::wait_for_count(std::string_view event, std::size_t n,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Events recorded before the call count too: with one already there, n = 2 needs just one more.
  // A clear() during the wait takes the count back to zero.
  return recorded_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const RecordedEvent& e) { return e.event == event; })) >= n;
  });
}

std::optional<RecordedEvent> RecordingShell::wait_for_event(std::string_view event,
                                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto find = [&] {
    return std::find_if(events_.begin(), events_.end(), [&](const RecordedEvent& e) { return e.event == event; });
  };
  if (!recorded_.wait_for(lock, timeout, [&] { return find() != events_.end(); })) return std::nullopt;
  // The lock is held again from the successful check to this copy, so the second search finds the
  // same event.
  return *find();
}

std::vector<WindowRequest> RecordingShell::window_requests() const {
  std::lock_guard lock(mu_);
  return window_requests_;
}

std::optional<std::string> RecordingShell::open_path(const std::string& path) {
  std::lock_guard lock(mu_);
  // The call is recorded even when an error is set to be returned.
  opener_calls_.push_back({"open", path});
  return opener_error_;
}

std::optional<std::string> RecordingShell::reveal_path(const std::string& path) {
  std::lock_guard lock(mu_);
  opener_calls_.push_back({"reveal", path});
  return opener_error_;
}

std::vector<OpenerCall> RecordingShell::opener_calls() const {
  std::lock_guard lock(mu_);
  return opener_calls_;
}

void RecordingShell::set_opener_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  // Stays in force for both opener methods until replaced; an empty optional brings success back.
  opener_error_ = std::move(error);
}

std::vector<std::string> RecordingShell::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<int> RecordingShell::exit_codes() const {
  std::lock_guard lock(mu_);
  return exit_codes_;
}

int RecordingShell::restart_count() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

// Leaves the emit failures and the opener error in place, since they are the test's set-up and not
// records. Queued tasks also stay and may record again afterwards.
void RecordingShell::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  window_requests_.clear();
  opened_.clear();
  opener_calls_.clear();
  exit_codes_.clear();
  restarts_ = 0;
}

bool RecordingShell::drain_main(std::chrono::milliseconds timeout) {
  assert(!on_main_thread() && "drain_main on the main thread would wait for itself");
  // Shared with the task because a timed-out caller returns while the task is still queued and
  // will set the promise later.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The queue is first in, first out on one thread, so this marker runs after what was queued
  // before it. Tasks which those earlier tasks add during the drain land behind the marker and are
  // not waited for.
  run_on_main([done] { done->set_value(); });
  return finished.wait_for(timeout) == std::future_status::ready;
}

}  // namespace qf::test
