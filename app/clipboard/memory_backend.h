// An in-memory clipboard for tests: a map of formats, a sequence number, and
// controls that play the other programs of a desktop (a copy made elsewhere,
// a clipboard held open, a refused format). Waits are recorded, not slept.
//
// Thread safety: every member may be called from any thread, so a test can
// change the content while the clipboard thread runs.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "app/clipboard/backend.h"

namespace qf::app::clipboard {

class MemoryClipboard : public ClipboardBackend {
 public:
  using Formats = std::map<ClipFormat, std::vector<std::uint8_t>>;

  // Another program's copy: replaces the whole content, one sequence step.
  void put(Formats formats);
  // The next `n` opens fail, as when another program holds the clipboard.
  void hold_for_opens(int n);
  // Every open fails until called with false.
  void hold(bool held);
  // set() refuses this format (and empty() fails when `refuse_empty`).
  void refuse_set(ClipFormat format);
  void refuse_empty(bool refuse);

  Formats contents() const;
  std::vector<std::chrono::milliseconds> pauses() const;
  void clear_pauses();
  int open_calls() const;
  int gets() const;  // successful and failed get() calls
  bool is_open() const;

  std::uint32_t sequence_number() override;
  bool try_open() override;
  void close() override;
  bool has_format(ClipFormat format) override;
  std::optional<std::vector<std::uint8_t>> get(ClipFormat format) override;
  bool empty() override;
  bool set(ClipFormat format, std::vector<std::uint8_t> data) override;
  long last_error() override { return 5; }
  void pause(std::chrono::milliseconds wait) override;

 private:
  mutable std::mutex mu_;
  Formats formats_;
  std::uint32_t seq_ = 1;
  int held_opens_ = 0;
  bool held_ = false;
  bool open_ = false;
  bool refuse_empty_ = false;
  std::set<ClipFormat> refused_;
  std::vector<std::chrono::milliseconds> pauses_;
  int open_calls_ = 0;
  int gets_ = 0;
};

}  // namespace qf::app::clipboard
