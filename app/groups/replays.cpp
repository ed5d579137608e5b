// The nonces of the envelopes this device took, so that a copy of one
// proves nothing (see envelope.h), kept in the data folder across restarts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "app/groups/envelope.h"
#include "app/platform/fd.h"
#include "app/storage/atomic_file.h"
#include "app/storage/file_read.h"
#include "core/log/log.h"

namespace qf::app::groups {

namespace {

// The file in the data folder: kFileMagic, then the nonces, oldest first,
// each as its 24 bytes. New ones are appended as they are kept, one write
// each: a program killed loses none, and the system writes them to the
// disk within its write-back delay (about 30 s), so a power cut loses at
// most the last moments. The file is written anew, whole and flushed to
// the disk (a temporary sibling renamed over it), at start and whenever it
// holds twice the memory's bound; a record a crash cut short is dropped
// when it is read.
constexpr std::string_view kMemoryFile = "seen_envelopes.bin";
constexpr std::string_view kFileMagic = "QFSEEN01";
constexpr std::size_t kNonceBytes = crypto::kSealNonceBytes;

spdlog::logger& replay_log() { return log::get("groups"); }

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

  // The file the kept nonces go to; none without a data folder (a state
  // made without install).
  struct File {
    std::mutex mu;
    std::filesystem::path path;
    platform::Fd fd;  // open for appending; closed: nothing is written
    std::size_t records = 0;
    bool rewriting = false;  // a rewrite is posted or running
    // While the file is written anew: what is kept meanwhile, appended to
    // the new file once it is in place.
    std::optional<std::vector<EnvelopeNonce>> held;
  } file;
};

ReplayBook& book_of(AppState& state) { return state.module_state<ReplayBook>(); }

int open_memory_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string_view nonce_bytes(const EnvelopeNonce& nonce) {
  return {reinterpret_cast<const char*>(nonce.data()), nonce.size()};
}

// The whole file for `kept`. REQUIRES: nothing.
std::string memory_file_bytes(const std::vector<EnvelopeNonce>& kept) {
  std::string bytes(kFileMagic);
  bytes.reserve(kFileMagic.size() + kept.size() * kNonceBytes);
  for (const EnvelopeNonce& nonce : kept) bytes += nonce_bytes(nonce);
  return bytes;
}

// The nonces the memory keeps now (none under way), oldest first.
std::vector<EnvelopeNonce> kept_nonces(ReplayBook& book) {
  std::vector<EnvelopeNonce> kept;
  std::lock_guard lock(book.mu);
  kept.reserve(book.order.size());
  for (const EnvelopeNonce& nonce : book.order) {
    if (!book.seen.at(nonce).under_way) kept.push_back(nonce);
  }
  return kept;
}

// Writes the file anew from the memory (temporary sibling, flush, rename),
// then appends what was kept meanwhile. One runs at a time: at install, or
// as a RewriteJob.
void rewrite_memory_file(ReplayBook& book) {
  ReplayBook::File& file = book.file;
  {
    std::lock_guard lock(file.mu);
    file.held.emplace();
  }
  // A nonce kept from here on is both held and, maybe, in this copy: read
  // back, the file lists it twice, which costs nothing.
  const std::vector<EnvelopeNonce> kept = kept_nonces(book);
  auto written = storage::write_file_atomic(file.path, memory_file_bytes(kept));
  platform::Fd fresh;
  if (!written) {
    replay_log().warn("cannot keep the envelopes seen: {}", written.error().detail());
  } else {
    fresh = platform::Fd(open_memory_file(file.path));
    if (!fresh.open()) {
      replay_log().warn("cannot keep the envelopes seen: {}: {}", file.path.string(), storage::os_error_text(errno));
    }
  }
  std::lock_guard lock(file.mu);
  std::vector<EnvelopeNonce> held = std::move(*file.held);
  file.held.reset();
  if (written) {
    file.fd = std::move(fresh);
    file.records = kept.size();
  } else {
    // Tried again once as many more are kept, not at each one (a full disk
    // would otherwise cost a whole copy per envelope).
    file.records = kMaxEnvelopeNonces;
  }
  std::string tail;
  for (const EnvelopeNonce& nonce : held) tail += nonce_bytes(nonce);
  if (file.fd.open() && !tail.empty() && storage::write_all(file.fd.get(), tail) == 0) file.records += held.size();
}

// A rewrite of the file on a blocking pool, off the network threads. A pool
// that stops before it runs drops it: then the next kept nonce posts
// another.
class RewriteJob {
 public:
  explicit RewriteJob(ReplayBook& book) : book_(&book) {}
  RewriteJob(RewriteJob&& other) noexcept : book_(std::exchange(other.book_, nullptr)) {}
  RewriteJob(const RewriteJob&) = delete;
  RewriteJob& operator=(const RewriteJob&) = delete;
  RewriteJob& operator=(RewriteJob&&) = delete;
  ~RewriteJob() {
    if (book_ == nullptr) return;
    std::lock_guard lock(book_->file.mu);
    book_->file.rewriting = false;
  }
  void operator()() { rewrite_memory_file(*book_); }

 private:
  ReplayBook* book_;
};

// Appends a nonce the memory keeps to the file, and has the file written
// anew on `pool` once it holds twice the memory's bound.
void keep_in_file(ReplayBook& book, const EnvelopeNonce& nonce, asio::thread_pool& pool) {
  ReplayBook::File& file = book.file;
  {
    std::lock_guard lock(file.mu);
    if (file.held) {
      file.held->push_back(nonce);
      return;
    }
    if (!file.fd.open()) return;
    if (storage::write_all(file.fd.get(), nonce_bytes(nonce)) != 0) return;
    ++file.records;
    if (file.rewriting || file.records <= 2 * kMaxEnvelopeNonces) return;
    file.rewriting = true;
  }
  asio::post(pool, RewriteJob(book));
}

// The nonces of the file at `path`, oldest first; none when it is missing
// or not ours. A last record cut short (a write a crash ended) is dropped.
std::vector<EnvelopeNonce> read_memory_file(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes;
  // Written anew at twice the bound, and after a failed rewrite at three
  // times it: one longer than four times it is not read.
  const std::uint64_t most = kFileMagic.size() + 4 * kMaxEnvelopeNonces * kNonceBytes;
  if (auto read = storage::append_file_bytes(path, most, bytes); !read) {
    if (read.error() != ENOENT) {
      replay_log().warn("envelopes seen not read: {}: {}", path.string(), storage::os_error_text(read.error()));
    }
    return {};
  }
  if (bytes.size() < kFileMagic.size() ||
      !std::equal(kFileMagic.begin(), kFileMagic.end(), bytes.begin(),
                  [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; })) {
    replay_log().warn("envelopes seen not read: {}: not a file of ours", path.string());
    return {};
  }
  std::vector<EnvelopeNonce> out;
  for (std::size_t at = kFileMagic.size(); at + kNonceBytes <= bytes.size(); at += kNonceBytes) {
    EnvelopeNonce nonce;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kNonceBytes, nonce.begin());
    out.push_back(nonce);
  }
  return out;
}

}  // namespace

void make_replay_state(AppState& state) {
  ReplayBook& book = book_of(state);
  // Once: a second install finds the file already kept.
  if (state.data_dir.empty() || !book.file.path.empty()) return;
  book.file.path = state.data_dir / kMemoryFile;
  {
    std::lock_guard lock(book.mu);
    for (const EnvelopeNonce& nonce : read_memory_file(book.file.path)) {
      if (book.seen.emplace(nonce, ReplayBook::Entry{}).second) book.order.push_back(nonce);
    }
    book.trim();
  }
  // Written anew at once: the file then holds what the memory does, in
  // order, and no record cut short.
  rewrite_memory_file(book);
}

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
  bool kept = false;
  {
    std::lock_guard lock(book.mu);
    if (auto it = book.seen.find(nonce_); it != book.seen.end()) {
      if (forget) {
        book.seen.erase(it);
        // Most likely the newest: looked for from the back.
        auto at = std::find(book.order.rbegin(), book.order.rend(), nonce_);
        if (at != book.order.rend()) book.order.erase(std::next(at).base());
      } else {
        it->second.under_way = false;
        kept = true;
      }
    }
  }
  if (kept) keep_in_file(book, nonce_, runtime_->blocking());
  state_ = nullptr;
}

void NonceClaim::forget() { release(true); }

std::optional<NonceClaim> claim_envelope(AppHandle app, const EnvelopeNonce& nonce) {
  ReplayBook& book = book_of(app.state);
  {
    std::lock_guard lock(book.mu);
    if (!book.seen.emplace(nonce, ReplayBook::Entry{true}).second) return std::nullopt;
    book.order.push_back(nonce);
    book.trim();
  }
  return std::optional<NonceClaim>(std::in_place, app, nonce);
}

}  // namespace qf::app::groups
