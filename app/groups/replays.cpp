// The nonces of the envelopes this device opened on direct connections, so
// that a copy of one proves nothing (see envelope.h).
#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>

#include "app/groups/envelope.h"

namespace qf::app::groups {

namespace {

struct ReplayBook {
  struct Entry {
    bool under_way = false;
  };
  std::mutex mu;
  std::map<EnvelopeNonce, Entry> seen;
  std::deque<EnvelopeNonce> order;  // the nonces of `seen`, oldest first

  // Forgets the oldest nonces beyond the bound; one under way is kept (it
  // goes to the back: at most one per connection is under way).
  void trim() {
    for (std::size_t tries = order.size(); seen.size() > kMaxEnvelopeNonces && tries > 0; --tries) {
      const EnvelopeNonce oldest = order.front();
      order.pop_front();
      auto it = seen.find(oldest);
      if (it->second.under_way) {
        order.push_back(oldest);
        continue;
      }
      seen.erase(it);
    }
  }
};

ReplayBook& book_of(AppState& state) { return state.module_state<ReplayBook>(); }

}  // namespace

void make_replay_state(AppState& state) { book_of(state); }

EnvelopeNonce envelope_nonce(std::span<const std::uint8_t> sealed) {
  EnvelopeNonce nonce{};
  std::copy_n(sealed.begin(), std::min(sealed.size(), nonce.size()), nonce.begin());
  return nonce;
}

bool envelope_seen(AppState& state, const EnvelopeNonce& nonce) {
  ReplayBook& book = book_of(state);
  std::lock_guard lock(book.mu);
  return book.seen.contains(nonce);
}

void NonceClaim::release(bool forget) {
  if (state_ == nullptr) return;
  ReplayBook& book = book_of(*state_);
  std::lock_guard lock(book.mu);
  if (auto it = book.seen.find(nonce_); it != book.seen.end()) {
    if (forget) {
      book.seen.erase(it);
      // Most likely the newest: looked for from the back.
      auto at = std::find(book.order.rbegin(), book.order.rend(), nonce_);
      if (at != book.order.rend()) book.order.erase(std::next(at).base());
    } else {
      it->second.under_way = false;
    }
  }
  state_ = nullptr;
}

void NonceClaim::forget() { release(true); }

std::optional<NonceClaim> claim_envelope(AppState& state, const EnvelopeNonce& nonce) {
  ReplayBook& book = book_of(state);
  {
    std::lock_guard lock(book.mu);
    if (!book.seen.emplace(nonce, ReplayBook::Entry{true}).second) return std::nullopt;
    book.order.push_back(nonce);
    book.trim();
  }
  return std::optional<NonceClaim>(std::in_place, state, nonce);
}

}  // namespace qf::app::groups
