// The operating system's cryptographic random source.
//
// libsodium reads getrandom(2). A failure of the source is an internal fault
// that ends the process inside libsodium; it is never an error value.
// Thread safety: any thread, any time.
#pragma once

#include <cstdint>
#include <span>

namespace qf::crypto {

// Fills the buffer with random bytes.
void random_bytes(std::span<std::uint8_t> out);

namespace detail {
// Initialises libsodium once per process (it selects CPU-specific code and
// seeds its generator). Every function of this module that calls libsodium
// runs it first; a failure aborts, as without it nothing here is safe.
void ensure_sodium();

// Logs an internal fault (a broken invariant or a failed library call that
// cannot fail on a working system) and ends the process: nothing can go on
// safely, and it is never an error value.
[[noreturn]] void internal_fault(const char* what);
}  // namespace detail

}  // namespace qf::crypto
