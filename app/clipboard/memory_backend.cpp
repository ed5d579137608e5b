/*
 * Imitates a system clipboard with a format map, an open flag and a counter that moves on when the
 * content changes. Fetching, emptying and setting work only between a successful try_open and
 * close, while format queries and the sequence number need no open. The test controls change the
 * same state directly, and one mutex guards it all, held for a single call at a time.
 */
#include "app/clipboard/memory_backend.h"

namespace qf::app::clipboard {

// Ignores the open flag, so a test can replace the content even between a reader's open and its
// get.
void MemoryClipboard::put(Formats formats) {
  std::lock_guard lock(mu_);
  formats_ = std::move(formats);
  ++seq_;
}

void MemoryClipboard::hold_for_opens(int n) {
  // Replaces what is left of an earlier count, so 0 lifts the hold.
  std::lock_guard lock(mu_);
  held_opens_ = n;
}

void MemoryClipboard::hold(bool held) {
  std::lock_guard lock(mu_);
  held_ = held;
}

void MemoryClipboard::refuse_set(ClipFormat format) {
  std::lock_guard lock(mu_);
  refused_.insert(format);
}

void MemoryClipboard::refuse_empty(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_empty_ = refuse;
}

MemoryClipboard::Formats MemoryClipboard::contents() const {
  std::lock_guard lock(mu_);
  return formats_;
}

std::vector<std::chrono::milliseconds> MemoryClipboard::pauses() const {
  std::lock_guard lock(mu_);
  return pauses_;
}

void MemoryClipboard::clear_pauses() {
  std::lock_guard lock(mu_);
  pauses_.clear();
}

int MemoryClipboard::open_calls() const {
  std::lock_guard lock(mu_);
  return open_calls_;
}

int MemoryClipboard::gets() const {
  std::lock_guard lock(mu_);
  return gets_;
}

bool MemoryClipboard::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::uint32_t MemoryClipboard::sequence_number() {
  std::lock_guard lock(mu_);
  return seq_;
}

bool MemoryClipboard::try_open() {
  std::lock_guard lock(mu_);
  // Counted before any refusal, so failed attempts show up in open_calls() too.
  ++open_calls_;
  if (open_) return false;  // a second open without close is a fault of the caller
  // Tested before the countdown, so opens refused by hold() use up none of the hold_for_opens()
  // count.
  if (held_) return false;
  if (held_opens_ > 0) {
    --held_opens_;
    return false;
  }
  open_ = true;
  return true;
}

void MemoryClipboard::close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

bool MemoryClipboard::has_format(ClipFormat format) {
  std::lock_guard lock(mu_);
  return formats_.contains(format);
}

std::optional<std::vector<std::uint8_t>> MemoryClipboard::get(ClipFormat format) {
  std::lock_guard lock(mu_);
  ++gets_;
  if (!open_) return std::nullopt;
  auto it = formats_.find(format);
  if (it == formats_.end()) return std::nullopt;
  return it->second;
}

bool MemoryClipboard::empty() {
  std::lock_guard lock(mu_);
  if (!open_ || refuse_empty_) return false;
  formats_.clear();
  // Emptying is a step of its own: empty() followed by one set() moves the number by two, where
  // put() moves it by one.
  ++seq_;
  return true;
}

bool MemoryClipboard::set(ClipFormat format, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mu_);
  // A refused set leaves both the content and the sequence number as they were.
  if (!open_ || refused_.contains(format)) return false;
  formats_[format] = std::move(data);
  ++seq_;
  return true;
}

void MemoryClipboard::pause(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  pauses_.push_back(wait);
}

}  // namespace qf::app::clipboard
