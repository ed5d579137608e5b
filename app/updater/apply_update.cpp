// The installation of the pending update: download, its checks, the
// private folder, the start of the installer and the exit after it.
#include <filesystem>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/platform/private_dir.h"
#include "app/platform/process.h"
#include "app/relay/relay.h"
#include "app/storage/atomic_file.h"
#include "app/updater/update_commands.h"
#include "app/updater/updater.h"
#include "core/crypto/sha256.h"
#include "core/crypto/signature.h"
#include "core/log/log.h"

namespace qf::app::updater {
namespace {

namespace fs = std::filesystem;

bool only_dots(std::string_view name) { return name.find_first_not_of('.') == std::string_view::npos; }

// Clears the flag when the run ends, whichever way.
struct InstallingFlag {
  explicit InstallingFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~InstallingFlag() { flag_.store(false); }
  InstallingFlag(const InstallingFlag&) = delete;
  InstallingFlag& operator=(const InstallingFlag&) = delete;
  std::atomic<bool>& flag_;
};

// Removes everything inside `dir` (a folder already checked to be ours).
// remove_all deletes a link itself, never what it points at. Failures are
// left to the exclusive creation that follows, which then names them.
void empty_folder(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

std::string sanitize_installer_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (keep) out.push_back(c);
  }
  return out;
}

std::string installer_file_name(std::string_view offered_name, std::string_view version) {
  // A name of dots alone would name the folder itself or its parent.
  std::string name = sanitize_installer_name(offered_name);
  if (!only_dots(name)) return name;
  name = sanitize_installer_name("Quillfern_" + std::string(version));
  return only_dots(name) ? std::string("Quillfern_") : name;
}

std::string launch_installer_error(int os_error) {
  return std::string(kLaunchFailedPrefix) + storage::os_error_text(os_error);
}

asio::awaitable<void> exit_after_install_task(AppHandle app) {
  asio::steady_timer timer(co_await asio::this_coro::executor, app.options.timings.install_exit_delay);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the device is already shutting down
  app.shell.exit(0);
}

asio::awaitable<Result<void, std::string>> install_update(AppHandle app) {
  auto pending = pending_update(app.state);
  if (!pending) co_return Unexpected{std::string(kNoUpdate)};
  const UpdateInfo& info = *pending;

  // Two runs would empty the same folder under each other's feet.
  UpdaterState& data = app.state.module_state<UpdaterState>();
  if (data.installing.exchange(true)) co_return Unexpected{std::string(kAlreadyInstalling)};
  InstallingFlag running(data.installing);

  const std::string platform = app.state.me.platform;
  auto answer = co_await relay::ask_relay(
      app.state, [&](const std::string& id) { return msg::Message{msg::RelayUpdateGet{id, platform}}; },
      app.options.timings.update_download_limit);
  if (!answer) co_return Unexpected{answer.error()};
  const auto* got = std::get_if<msg::RelayUpdateData>(&answer->message);
  if (got == nullptr) co_return Unexpected{std::string(kUnexpectedAnswer)};
  if (got->error) co_return Unexpected{*got->error};

  const crypto::ByteView file = answer->payload;
  const crypto::Key32 key = data.trusted_key.snapshot();
  const bool accepted = file.size() == info.size && crypto::sha256_hex(file) == info.sha256 &&
                        crypto::verify_update_offer(key, platform, info.version, info.sha256, info.signature);
  if (!accepted) co_return Unexpected{std::string(kDownloadRejected)};

  const std::string name = installer_file_name(info.file_name, info.version);
  auto dir = platform::private_temp_dir(app.state.module_state<platform::PrivateTempBase>().base, kInstallFolder);
  if (!dir) co_return Unexpected{storage::os_error_text(dir.error())};
  empty_folder(*dir);
  const fs::path path = *dir / name;
  const std::string_view bytes(reinterpret_cast<const char*>(file.data()), file.size());
  auto written = storage::write_private_file(path, bytes, {.mode = 0700, .exclusive = true});
  if (!written) co_return Unexpected{storage::os_error_text(written.error())};
  log::get("updater").info("update {} downloaded to {}", log::escape_for_log(info.version), path.string());

  auto started = platform::start_detached(path.string());
  if (!started) co_return Unexpected{launch_installer_error(started.error())};
  app.runtime.spawn("exit after install", exit_after_install_task(app));
  co_return Result<void, std::string>{};
}

asio::awaitable<commands::CommandOutcome> install_update_command(commands::CommandEnv& env, commands::Args) {
  auto installed = co_await install_update(*env.app);
  if (!installed) co_return commands::command_error(installed.error());
  co_return commands::reply_null();
}

}  // namespace qf::app::updater
