// Reading a whole file whose size is bounded, for data files and attachments
// that must not make the program hold more than it expects; and reading one
// piece by piece, for a large attachment that is sent without being held
// whole.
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
#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "app/platform/fd.h"
#include "core/result.h"

namespace qf::app::storage {

// Appends the content of the regular file at `path` to `out` when it holds
// at most `max_bytes` bytes; a link at the last component is not followed.
Result<void, int> append_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    std::vector<std::uint8_t>& out);

// A regular file open for reading in pieces; a link at the last component is
// not followed. Its size is taken when it is opened; read() never gives
// more, so a file that grows meanwhile is read as it was, and one that
// shrank ends early (the caller compares what it got with size()).
// Movable; closes the file when it goes.
class FilePieces {
 public:
  // ENOENT, EISDIR, EINVAL (not a regular file), EFBIG (more than
  // `max_bytes`) or another error number.
  static Result<FilePieces, int> open(const std::filesystem::path& path, std::uint64_t max_bytes);

  std::uint64_t size() const { return size_; }
  // The next bytes, at most out.size(); 0 at the end.
  Result<std::size_t, int> read(std::span<std::uint8_t> out);

 private:
  FilePieces(platform::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  platform::Fd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t done_ = 0;
};

}  // namespace qf::app::storage
