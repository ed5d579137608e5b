// Reading a whole file whose size is bounded, for data files and attachments
// that must not make the program hold more than it expects.
//
// Thread safety: none of its own; the caller guards the file as it guards
// writing it.
//
// Errors: the operating system's error number: ENOENT when the file is
// missing, EFBIG when it holds more than the limit (checked from its size
// before reading and again while reading, so a file that grows meanwhile
// is refused too), EISDIR (or another number) when it is not a regular
// file. On error the caller's buffer is as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.h"

namespace qf::app::storage {

// Appends the content of the regular file at `path` to `out` when it holds
// at most `max_bytes` bytes; a link at the last component is not followed.
Result<void, int> append_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    std::vector<std::uint8_t>& out);

}  // namespace qf::app::storage
