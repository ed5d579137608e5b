/*
 * Fills buffers from libsodium after a once-only initialisation, and gives the module one logged
 * abort for failures it cannot return.
 */
#include "core/crypto/random.h"

#include <cstdlib>

#include <sodium.h>

#include "core/crypto/bytes.h"
#include "core/log/log.h"

namespace qf::crypto {

namespace detail {
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) internal_fault("libsodium failed to initialise");
    return true;
  }();
  (void)ready;
}
void internal_fault(const char* what) {
  auto& log = qf::log::get("crypto");
  log.critical("internal fault: {}", what);
  // std::abort runs no destructors, so the log is flushed first.
  log.flush();
  std::abort();
}
}  // namespace detail

void random_bytes(std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace qf::crypto
