// What this test program holds through malloc, counted as it allocates:
// every allocation goes through malloc here (operator new, libpng, libjpeg,
// giflib and libwebp alike), so the peak of one picture's work is what its
// decoders really allocated, theirs included.
#pragma once

#include <atomic>
#include <cstdint>

namespace qf::app::image::testing {

// Bytes held through malloc now.
std::int64_t held_bytes();

// Starts a new peak at the bytes held now, and returns them.
std::int64_t restart_peak();

// The most bytes held at once since restart_peak().
std::int64_t peak_bytes();

// Sets `*flag` at the first allocation of at least `bytes` (a decoder's
// picture or working buffers: the moment its decoding has begun), then
// forgets it. nullptr clears what was asked.
void set_on_allocation(std::uint64_t bytes, std::atomic<bool>* flag);

}  // namespace qf::app::image::testing
