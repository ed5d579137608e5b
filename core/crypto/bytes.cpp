#include "core/crypto/bytes.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace qf::crypto {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::size_t kAdviceFrom = 4u << 20;  // below this huge pages gain nothing
  constexpr std::uintptr_t kPageBytes = 4096;
  if (size < kAdviceFrom) return;
  // madvise takes whole pages: the block's page-aligned inside.
  std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kPageBytes - 1) & ~(kPageBytes - 1);
  std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPageBytes - 1);
  // Only advice: a refusal changes nothing.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The C library's own (not libsodium's): the JSON codec wipes the secrets
// it parsed through this, and the programs that link the codec without any
// cryptography (the picture decoder) then load no crypto library.
void wipe(void* data, std::size_t size) {
  if (size != 0) ::explicit_bzero(data, size);
}

void reserve_bulk(Bytes& b, std::size_t n) {
  b.reserve(n);
  advise_huge_pages(b.data(), b.capacity());
}

}  // namespace qf::crypto
