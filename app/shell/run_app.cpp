#include "app/shell/run_app.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QScreen>
#include <QWebEngineProfile>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/commands/commands.h"
#include "app/device/device.h"
#include "app/device/setup_data.h"
#include "app/device/switches.h"
#include "app/image/image.h"
#include "app/manifest/manifest.h"
#include "app/manifest/permissions.h"
#include "app/platform/desktop_entry.h"
#include "app/platform/paths.h"
#include "app/shell/qt_shell.h"
#include "app/shell/single_instance.h"
#include "app/shell/tray.h"
#include "app/shell/web_window.h"
#include "app/storage/atomic_file.h"
#include "core/log/log.h"

namespace qf::app::shell {
namespace {

namespace mf = qf::app::manifest;

spdlog::logger& app_log() { return qf::log::get(""); }

// The window and tray icon: the page's logo, scaled to the size asked for,
// handed out as the system would hand out an icon resource (BGRA, top row
// first, an empty mask since the pixels carry alpha). The logo was decoded
// when the program was built: the program itself decodes no picture.
mf::IconSource logo_icon_source() {
  return [](int width, int height) -> Result<mf::IconBitmaps> {
    auto logo = mf::embedded_logo();
    if (!logo) return Error::not_found("the page carries no logo");
    const image::Image pixels{static_cast<uint32_t>(logo->width), static_cast<uint32_t>(logo->height),
                              std::move(logo->rgba)};
    auto scaled = image::resize(pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    if (!scaled) return scaled.error();
    mf::IconBitmaps out;
    out.width = width;
    out.height = height;
    out.color = std::move(scaled->pixels);
    for (size_t i = 0; i + 3 < out.color.size(); i += 4) std::swap(out.color[i], out.color[i + 2]);
    out.mask.assign(out.color.size(), 0);
    return out;
  };
}

QIcon to_qicon(const std::optional<mf::RgbaImage>& icon) {
  if (!icon) return {};
  QImage img(icon->rgba.data(), icon->width, icon->height, icon->width * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(img.copy()));
}

std::vector<std::string> to_std(const QStringList& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.toStdString());
  return out;
}

void limit_main_window(WebWindow* main) {
  if (!main) return;
  QScreen* screen = main->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  double scale = screen->devicePixelRatio();
  QSize phys = screen->geometry().size() * scale;
  MaxSize max = main_window_max_size(static_cast<unsigned>(phys.width()), static_cast<unsigned>(phys.height()), scale);
  main->setMaximumSize(static_cast<int>(max.width / scale), static_cast<int>(max.height / scale));
}

// The shell's settings, from the application context: names, the main
// window, the page files; its commands go to `dispatcher`, which is made
// later, by setup.
ShellConfig shell_config(const mf::AppContext& ctx, const std::unique_ptr<commands::Dispatcher>& dispatcher) {
  ShellConfig cfg;
  cfg.app_name = ctx.config.product_name;
  cfg.version = ctx.config.version_text;
  if (!ctx.config.plugins.desktop_schemes.empty()) cfg.deep_link_scheme = ctx.config.plugins.desktop_schemes[0];
  const auto& w = ctx.config.windows.at(0);
  cfg.main_window = {w.label, w.url, w.title, w.width, w.height, w.min_width, w.min_height, w.decorations,
                     w.transparent, w.visible};
  cfg.assets = [&ctx](std::string_view path) -> std::optional<ServedAsset> {
    auto f = ctx.serve(path);
    if (!f) return std::nullopt;
    return ServedAsset{std::move(f->bytes), std::move(f->mime), std::move(f->csp)};
  };
  cfg.commands = [&dispatcher](CommandCall call, CommandReply reply) {
    return dispatcher && dispatcher->invoke(std::move(call), std::move(reply));
  };
  cfg.allow_builtin = mf::allow_builtin;
  return cfg;
}

// Registers this executable as the desktop's handler of the deep-link
// scheme; a failure is only logged (the program runs without deep links).
void register_deep_links(const std::string& scheme) {
  auto folders = platform::desktop_folders();
  if (!folders) return;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto reg = ec ? Result<void>(Error::io(ec.message()))
                : platform::register_url_scheme(*folders, scheme, exe,
                                                [](const std::filesystem::path& target, std::string_view bytes) {
                                                  return storage::write_file_atomic(target, bytes);
                                                });
  if (!reg) app_log().warn("deep link registration: {}", reg.error().detail());
}

}  // namespace

MaxSize main_window_max_size(unsigned monitor_width, unsigned monitor_height, double scale) {
  double a = 520.0 * scale;
  unsigned base = !(a > 0) ? 0u : a >= 4294967295.0 ? 4294967295u : static_cast<unsigned>(a);
  return {std::min(std::max(base, monitor_width / 4), monitor_width), monitor_height};
}

AppEnd run_app(int argc, char** argv) {
  qf::log::init();
  register_page_scheme();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // the program lives in the tray

  const QStringList qargs = QApplication::arguments();
  const std::vector<std::string> args = to_std(qargs);
  QtShell* shell_ptr = nullptr;
  SingleInstance single(SingleInstance::default_runtime_dir());
  if (!single.claim(qargs, QDir::currentPath(), [&](const QStringList& later, const QString&) {
        if (shell_ptr) shell_ptr->on_second_instance(to_std(later));
      })) {
    return {};
  }

  mf::AssetTable assets = mf::embedded_assets();
  static const mf::AppContext ctx = mf::load_app_context_or_exit(assets, logo_icon_source());

  auto data_dir = platform::data_folder();
  if (!data_dir) {
    std::fprintf(stderr, "error while running Quillfern: %s\n", data_dir.error().detail().c_str());
    return {1, false};
  }

  // The dispatcher needs the device's runtime, which setup builds after the
  // shell exists; calls only arrive once the event loop runs, after setup.
  std::unique_ptr<commands::Dispatcher> dispatcher;
  const ShellConfig cfg = shell_config(ctx, dispatcher);

  // Local storage of the pages lives in the data folder.
  auto* profile = new QWebEngineProfile(QStringLiteral("quillfern"), &app);
  profile->setPersistentStoragePath(QString::fromStdString((*data_dir / "webview").string()));
  QtShell shell(cfg, profile);
  shell_ptr = &shell;
  shell.set_start_link(args);
  WebWindow* main = shell.create_window(cfg.main_window);

  // Setup: scheme registration, then the data folder, settings and identity.
  register_deep_links(cfg.deep_link_scheme);
  SetupOptions options;
  options.data_dir = *data_dir;
  options.audio_sink = [] { return sounds::make_pulse_sink(); };
  auto running = setup_app(shell, product_service_hooks(), std::move(options));
  if (!running) {
    std::fprintf(stderr, "error while running Quillfern: setup failed: %s\n", running.error().detail().c_str());
    return {1, false};
  }
  RunningApp& device = **running;
  dispatcher = std::make_unique<commands::Dispatcher>(device.runtime().executor(), &shell, product_command_table(), true);
  dispatcher->set_app(device.handle());
  limit_main_window(main);

  QIcon icon = to_qicon(ctx.default_window_icon);
  if (icon.isNull()) {
    std::fprintf(stderr, "error while running Quillfern: app icon\n");
    return {1, false};
  }
  QApplication::setWindowIcon(icon);
  Tray tray(icon, device.state().sync_enabled.load(),
            {[&] { shell.show_main_window(); },
             // The live flag decides, not the check mark.
             [&] { apply_sync_enabled(device.state(), shell, !device.state().sync_enabled.load()); },
             [&] { device.exit(0); }});
  shell.set_tray(&tray);
  shell.show_pet_windows(device.state().config.lock()->pet_enabled);

  const int code = QApplication::exec();
  shell.set_tray(nullptr);
  // Every thread and task ends before the windows and the shell go; the
  // listeners close with them, so a restarted run can bind the same ports.
  device.shutdown();
  // The shell, the windows, the single-instance lock and the application
  // are released as this function returns.
  return {code, shell.restart_requested()};
}

}  // namespace qf::app::shell
