#include "app/storage/journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "app/platform/fd.h"
#include "app/storage/atomic_file.h"
#include "app/storage/file_read.h"

namespace qf::app::storage {

namespace {

// Opens the journal for appending; `made` tells whether it was made now.
Result<platform::Fd, int> open_for_append(const std::filesystem::path& path, bool& made) {
  // Made exclusively first, so that `made` is true only for the call that
  // made it: the folder entry then needs flushing too.
  for (const int how : {O_CREAT | O_EXCL, 0}) {
    int raw;
    do {
      raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | how, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw >= 0) {
      made = how != 0;
      return platform::Fd(raw);
    }
    if (errno != EEXIST) return Unexpected<int>{errno};
  }
  return Unexpected<int>{EEXIST};
}

}  // namespace

Result<std::uint64_t, int> append_journal_line(const std::filesystem::path& path, std::string_view line) {
  bool made = false;
  auto opened = open_for_append(path, made);
  if (!opened) return Unexpected<int>{opened.error()};
  const platform::Fd fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Unexpected<int>{errno};
  if (!S_ISREG(st.st_mode)) return Unexpected<int>{EINVAL};
  const auto before = static_cast<std::uint64_t>(st.st_size);

  // One write of the line with its break: the break is its last byte, so a
  // line cut short by a kill never has one.
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  int code = write_all(fd.get(), whole);
  if (code == 0) code = flush_file(fd.get());
  if (code != 0) {
    // A partial line would swallow the next one: back to the old length.
    [[maybe_unused]] const int cut = ::ftruncate(fd.get(), static_cast<off_t>(before));
    return Unexpected<int>{code};
  }
  if (made) flush_folder(path.parent_path());
  return before + whole.size();
}

Result<JournalText, int> read_journal(const std::filesystem::path& path, std::uint64_t max_bytes) {
  JournalText text;
  auto read = append_file_bytes(path, max_bytes, text.bytes);
  if (!read) return Unexpected<int>{read.error()};
  const auto last_break = std::find(text.bytes.rbegin(), text.bytes.rend(), std::uint8_t{'\n'});
  const auto whole = static_cast<std::size_t>(text.bytes.rend() - last_break);
  text.torn_bytes = text.bytes.size() - whole;
  text.bytes.resize(whole);
  return text;
}

Result<void, int> cut_journal(const std::filesystem::path& path, std::uint64_t length) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Unexpected<int>{errno};
  const platform::Fd fd(raw);
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return Unexpected<int>{errno};
  if (int code = flush_file(fd.get()); code != 0) return Unexpected<int>{code};
  return {};
}

}  // namespace qf::app::storage
