// The files of a file clip written to temporary files while the envelope
// that carries them is opened, and moved into the clip's folder only once
// every check passed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/clipsync/clipsync.h"
#include "app/clipsync/incoming_clip.h"
#include "app/runtime/blocking.h"
#include "app/storage/atomic_file.h"
#include "core/crypto/encoding.h"

namespace qf::app::clipsync {

namespace fs = std::filesystem;

ArrivingFiles::ArrivingFiles(fs::path clipfiles, const std::vector<msg::ClipFile>& files, Runtime& runtime)
    : clipfiles_(std::move(clipfiles)), runtime_(runtime) {
  files_.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    files_[i].size = files[i].size;
    size_ += files[i].size;
  }
}

ArrivingFiles::~ArrivingFiles() {
  for (File& f : files_) {
    f.fd.reset();
    if (!f.temp.empty()) ::unlink(f.temp.c_str());
  }
}

asio::awaitable<void> ArrivingFiles::take(crypto::ByteView bytes) {
  if (failure_ || bytes.empty()) co_return;
  // Off the network thread, as a write may wait for the disk; on the
  // transfer lane, so that the next read never waits for the blocking
  // pool's long jobs.
  auto job = [this, bytes]() { write(bytes); };
  co_await on_transfer_lane(runtime_, std::move(job));
}

void ArrivingFiles::write(crypto::ByteView bytes) {
  while (!bytes.empty() && !failure_) {
    while (current_ < files_.size() && files_[current_].written == files_[current_].size) ++current_;
    // The sizes add up to the payload (file_list_fits): nothing is left over.
    if (current_ == files_.size()) return;
    File& f = files_[current_];
    if (!f.fd.open()) {
      std::error_code ec;
      fs::create_directories(clipfiles_, ec);
      if (ec) {
        failure_.emplace(current_, ec.value());
        return;
      }
      fs::path temp = clipfiles_ / (std::string(kArrivingFilePrefix) + crypto::new_uuid_v4());
      auto opened = storage::open_private_file(temp, {.mode = 0600, .exclusive = true});
      if (!opened) {
        failure_.emplace(current_, opened.error());
        return;
      }
      f.fd = std::move(*opened);
      f.temp = std::move(temp);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), f.size - f.written));
    if (int code = storage::write_all(f.fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
        code != 0) {
      failure_.emplace(current_, code);
      return;
    }
    f.written += n;
    bytes = bytes.subspan(n);
    // Closed as soon as it is whole: a deferred write error shows here.
    if (f.written == f.size && ::close(f.fd.release()) != 0 && errno != EINTR) failure_.emplace(current_, errno);
  }
}

Result<std::vector<fs::path>, std::string> ArrivingFiles::move_into(const fs::path& folder,
                                                                   const std::vector<std::string>& names) {
  using Failed = Unexpected<std::string>;
  std::vector<fs::path> paths;
  paths.reserve(files_.size());
  for (std::size_t i = 0; i < files_.size() && i < names.size(); ++i) {
    if (failure_ && failure_->first == i) return Failed{names[i] + ": " + storage::os_error_text(failure_->second)};
    File& f = files_[i];
    fs::path path = folder / names[i];
    // Whatever is at the name already stays: the file is made there, or
    // moved there, only while nothing is.
    if (f.temp.empty()) {
      // No byte arrived for it: an empty file.
      if (auto made = storage::write_private_file(path, {}, {.exclusive = true}); !made) {
        return Failed{names[i] + ": " + storage::os_error_text(made.error())};
      }
    } else {
      if (auto moved = storage::move_to_new_name(f.temp, path); !moved) {
        return Failed{names[i] + ": " + storage::os_error_text(moved.error())};
      }
      f.temp.clear();
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

void remove_arriving_files(const fs::path& clipfiles) {
  std::error_code ec;
  fs::directory_iterator it(clipfiles, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.rfind(kArrivingFilePrefix, 0) != 0) continue;
    // Only plain files: a link is removed as a name, never followed.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      ::unlink(it->path().c_str());
    }
  }
}

}  // namespace qf::app::clipsync
