#include "core/crypto/random.h"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "core/crypto/bytes.h"

namespace qf::crypto {

namespace detail {
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}
}  // namespace detail

void wipe(void* data, std::size_t size) {
  if (size != 0) sodium_memzero(data, size);
}

void random_bytes(std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace qf::crypto
