// Installing a user-chosen audio file as the custom sound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <string>

#include "app/sounds/sound_file.h"
#include "app/sounds/sounds.h"
#include "app/storage/atomic_file.h"
#include "core/text/unicode.h"

namespace qf::app::sounds {
namespace {

namespace fs = std::filesystem;

// The operating system's description of an error, as the interface shows it.
Error os_error(int code) {
  return Error::io(storage::os_error_text(code));
}


// The lower-case extension of a file name, or "" when it has none: no ".",
// a "." only as the first character, and ".." have none. Only ASCII letters
// are lowered: no other character lowers to an ASCII letter of an accepted
// extension, so the verdict is the same as with full Unicode case folding.
std::string lower_extension(const std::string& name) {
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return qf::text::ascii_lower(qf::text::to_valid_utf8(std::string_view(name).substr(dot + 1)));
}

bool accepted_extension(const std::string& ext) {
  return ext == "mp3" || ext == "wav" || ext == "ogg" || ext == "flac";
}

// Copies at most kMaxCustomSoundBytes from `from` to the new file `to`, and
// syncs it. The size was checked before, but the file may have grown since.
Result<void> copy_capped(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return os_error(errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return os_error(err);
  }
  Result<void> result;
  std::uintmax_t copied = 0;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      result = os_error(errno);
      break;
    }
    if (got == 0) break;
    copied += static_cast<std::uintmax_t>(got);
    if (copied > kMaxCustomSoundBytes) {
      result = Error::invalid_argument(std::string(kErrTooLarge));
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        result = os_error(errno);
        break;
      }
      done += put;
    }
    if (!result) break;
  }
  if (result && ::fsync(out) != 0) result = os_error(errno);
  if (::close(out) != 0 && result) result = os_error(errno);
  ::close(in);
  return result;
}

// A name for the copy in progress that no installed sound can have (its stem
// is never "custom") and that two installations at once do not share.
fs::path temporary_name(const fs::path& folder) {
  static std::atomic<unsigned> counter{0};
  return folder / (".incoming-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part");
}

}  // namespace

Result<std::string> install_custom_sound(const fs::path& data_dir, const fs::path& chosen, CustomSoundSlot& slot) {
  // 1. The name decides first; nothing on disk is touched for a wrong one.
  const std::string name = chosen.filename().string();
  const std::string ext = lower_extension(name);
  if (!accepted_extension(ext)) return Error::invalid_argument(std::string(kErrNotAudioName));

  // 2. Metadata, links followed.
  struct stat st {};
  if (::stat(chosen.c_str(), &st) != 0) return os_error(errno);

  // 3. Size; exactly the limit passes.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxCustomSoundBytes) {
    return Error::invalid_argument(std::string(kErrTooLarge));
  }

  // 4. The decoder must recognise it and read its headers.
  if (!probe_sound_file(chosen)) return Error::corrupt(std::string(kErrUndecodable));

  // 5. The folder.
  const fs::path folder = data_dir / "sounds";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value());

  // 6. Copy beside the destination, then rename into place: the previous
  // sound stays until the new one is complete, and a chosen file that is the
  // installed one is still there to copy.
  const fs::path dest = folder / ("custom." + ext);
  const fs::path temp = temporary_name(folder);
  if (auto copied = copy_capped(chosen, temp); !copied) {
    ::unlink(temp.c_str());
    return copied.error();
  }
  if (::rename(temp.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return os_error(err);
  }

  // 7. Playback finds the new file from here on.
  slot.set(dest);

  // 8. The folder keeps only the new sound. Entries that cannot be removed
  // as files (a subfolder, say) stay; that is harmless.
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end;) {
      if (it->path().filename() != dest.filename()) ::unlink(it->path().c_str());
      it.increment(ec);
      if (ec) break;
    }
  }

  // 9. The name as the user's file is called.
  return qf::text::to_valid_utf8(name);
}

}  // namespace qf::app::sounds
