#include "app/device/setup_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/clipsync/clipsync.h"
#include "app/platform/paths.h"
#include "app/sounds/sounds.h"
#include "app/storage/atomic_file.h"
#include "core/crypto/crypto.h"
#include "core/log/log.h"

namespace qf::app {
namespace fs = std::filesystem;

namespace {

// A settings document is a few hundred KiB at most; anything near this size
// is not one, and reading it whole must stay bounded.
constexpr off_t kMaxConfigBytes = 64 << 20;

// Received clip folders live this long.
constexpr int64_t kClipFolderLifetimeSeconds = 604'800;

enum class ReadStatus { kOk, kMissing, kTooLarge };

struct ReadResult {
  ReadStatus status;
  std::string bytes;
};

Result<ReadResult> read_config_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult{ReadStatus::kMissing, {}};
    return Error::io("cannot read " + path.string() + ": " + storage::os_error_text(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::io("cannot read " + path.string() + ": " + storage::os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::io("cannot read " + path.string() + ": not a regular file");
  }
  if (st.st_size > kMaxConfigBytes) {
    ::close(fd);
    return ReadResult{ReadStatus::kTooLarge, {}};
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::io("cannot read " + path.string() + ": " + storage::os_error_text(e));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > static_cast<size_t>(kMaxConfigBytes)) {  // grew while being read
      ::close(fd);
      return ReadResult{ReadStatus::kTooLarge, {}};
    }
  }
  ::close(fd);
  return ReadResult{ReadStatus::kOk, std::move(bytes)};
}

// Floor division, so instants before 1970 fall into the right interval.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// File-system times are compared in units of 100 ns, the resolution in which
// the lifetime is defined.
int64_t ticks_100ns(int64_t seconds, int64_t nanos) { return seconds * 10'000'000 + nanos / 100; }

}  // namespace

Result<void> create_data_folder(const fs::path& data_dir) {
  std::error_code ec;
  if (data_dir.has_parent_path()) {
    fs::create_directories(data_dir.parent_path(), ec);
    if (ec) {
      return Error::io("cannot create " + data_dir.parent_path().string() + ": " + storage::os_error_text(ec.value()));
    }
  }
  // The folder holds secrets: only its owner may enter it.
  if (::mkdir(data_dir.c_str(), 0700) != 0) {
    int e = errno;
    if (e != EEXIST || !fs::is_directory(data_dir, ec)) {
      return Error::io("cannot create " + data_dir.string() + ": " + storage::os_error_text(e));
    }
  }
  return {};
}

Result<storage::Config> load_or_create_config(const fs::path& data_dir, UnixMillis now_ms) {
  auto& log = qf::log::get("");
  const fs::path path = data_dir / "config.json";
  auto read = read_config_file(path);
  if (!read) return read.error();

  if (read->status != ReadStatus::kMissing) {
    if (read->status == ReadStatus::kOk) {
      auto parsed = storage::deserialize_config(read->bytes);
      if (parsed) {
        storage::Config config = std::move(parsed).value();
        bool repaired = false;
        if (config.relay_secret.empty()) {
          config.relay_secret = storage::new_relay_secret();
          repaired = true;
        }
        if (config.dh_secret.empty()) {
          config.dh_secret = storage::new_dh_secret();
          repaired = true;
        }
        if (repaired) storage::save_config(config, data_dir);
        return config;
      }
      // The reader's text may quote values of the file, secrets among them,
      // so it is not logged.
    }
    // The unusable file may still hold the only copy of the account seed and
    // the group keys: keep it for the user before a new document replaces it.
    fs::path aside = data_dir / ("config.json.bad-" + std::to_string(now_ms));
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return Error::io("cannot put aside unusable " + path.string() + ": " + storage::os_error_text(errno));
    }
    log.warn("{} is not a usable settings document; kept as {}, starting with a new one", path.string(),
             aside.string());
  }

  storage::Config config = storage::default_config_for_host(platform::host_name());
  storage::save_config(config, data_dir);
  return config;
}

void remove_old_clip_folders(const fs::path& clipfiles_dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(clipfiles_dir, ec);
  if (ec) return;
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t now_ticks = floor_div(now_ns, 100);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Only the per-clip folders age out; a link is never followed, so nothing
    // outside "clipfiles" can be reached.
    if (!S_ISDIR(st.st_mode)) continue;
    const int64_t written = ticks_100ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (now_ticks < written) continue;  // dated in the future
    if (now_ticks - written <= kClipFolderLifetimeSeconds * 10'000'000) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

std::string public_dh_hex(std::string_view dh_secret) {
  // 32 bytes are always 44 characters of padded Base64; anything else (the
  // empty text of a document without a secret among them) is not usable.
  if (dh_secret.size() != 44) return {};
  std::optional<crypto::Bytes> decoded = crypto::base64_decode(dh_secret);
  if (!decoded) return {};
  std::string hex;
  if (decoded->size() == 32) {
    crypto::Key32 secret;
    std::copy(decoded->begin(), decoded->end(), secret.begin());
    hex = crypto::hex_encode(crypto::x25519_public_key(secret));
    crypto::wipe(secret);
  }
  crypto::wipe(decoded->data(), decoded->size());
  return hex;
}

OwnDevice own_device(const storage::Config& config) {
  return OwnDevice{config.device_id, config.device_name, std::string(kPlatform),
                   public_dh_hex(config.dh_secret)};
}

fs::path create_chat_folders(const fs::path& data_dir) {
  fs::path chat = data_dir / "chat";
  std::error_code ec;
  fs::create_directories(chat / "files", ec);
  return chat;
}

Result<PreparedData> prepare_data_in(const fs::path& data_dir, const HistoryLoader& load_history,
                                     const SetupEnv& env) {
  if (auto made = create_data_folder(data_dir); !made) return made.error();
  qf::log::get("").info("data folder: {}", data_dir.string());

  auto config = load_or_create_config(data_dir, env.clock());
  if (!config) return config.error();

  std::optional<fs::path> custom_sound = sounds::find_custom_sound(data_dir);
  remove_old_clip_folders(data_dir / "clipfiles", env.precise_now());
  clipsync::remove_arriving_files(data_dir / "clipfiles");

  PreparedData out;
  out.data_dir = data_dir;
  out.custom_sound = std::move(custom_sound);
  out.me = own_device(*config);
  out.config = std::move(config).value();
  if (load_history) load_history(data_dir);
  out.chat_dir = create_chat_folders(data_dir);
  return out;
}

Result<PreparedData> prepare_data(const HistoryLoader& load_history, const SetupEnv& env) {
  auto dir = platform::data_folder();
  if (!dir) return dir.error();
  return prepare_data_in(*dir, load_history, env);
}

}  // namespace qf::app
