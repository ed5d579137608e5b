// Reading a file an agent names for sending.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/control/method_support.h"
#include "app/storage/atomic_file.h"
#include "core/text/unicode.h"
#include "app/platform/fd.h"

namespace qf::app::control {

namespace {

Unexpected<std::string> file_failure(std::string_view path, int code) {
  return {fmt::format("файл {}: {}", path, storage::os_error_text(code))};
}

Unexpected<std::string> too_large() { return {std::string("файл больше 100 МБ")}; }

}  // namespace

std::string agent_file_name(std::string_view path) {
  std::string_view last;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (last.empty() || last == "..") return "file";
  return text::to_valid_utf8(last);
}

Result<AgentFile, std::string> read_agent_file(std::string_view path) {
  const std::string p(path);
  // Not blocking on open: a FIFO without a writer would hold the connection
  // forever. Regular files ignore the flag.
  platform::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return file_failure(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return file_failure(path, errno);
  // Only regular files: a FIFO, a socket or a device (/dev/zero) has no
  // size to check and may never end.
  if (S_ISDIR(st.st_mode)) return file_failure(path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Unexpected<std::string>{fmt::format("файл {}: не обычный файл", path)};
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > kMaxAgentFileBytes) return too_large();

  AgentFile file;
  file.name = agent_file_name(path);
  // The announced size only sizes the buffer; the read itself stops one byte
  // past the limit, so a file that grows (or a device without a size) cannot
  // make us hold more.
  file.bytes.reserve(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
  std::size_t done = 0;
  for (;;) {
    constexpr std::size_t kChunk = 1 << 20;
    const std::size_t room = static_cast<std::size_t>(kMaxAgentFileBytes) + 1 - done;
    if (room == 0) return too_large();
    file.bytes.resize(done + std::min(kChunk, room));
    const ssize_t n = ::read(fd.get(), file.bytes.data() + done, file.bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return file_failure(path, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  file.bytes.resize(done);
  return file;
}

}  // namespace qf::app::control
