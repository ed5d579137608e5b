/*
 * Keeps the web windows in a table by label and moves work from other threads onto the Qt main
 * thread that owns them. Work whose outcome the caller does not wait for is queued; where the
 * caller needs the answer, its thread blocks until the main thread has produced it. Events pass
 * through emit and emit_to into deliver, which hands them to the page bridges. The deep links have
 * their own mutex because they are read directly on the calling thread. Opening a file first asks
 * the desktop's MIME table on the calling thread, and only then goes to the main thread.
 */
#include "app/shell/qt_shell.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QMimeType>
#include <QThread>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <QWindow>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "app/pet/pet.h"
#include "app/platform/process.h"
#include "app/shell/asset_scheme.h"
#include "app/shell/tray.h"
#include "core/json/json.h"
#include "core/log/log.h"

namespace qf::app::shell {

void register_page_scheme() {
  QWebEngineUrlScheme scheme(kPageScheme);
  // Host syntax gives page addresses a host but no port or user part, so scheme and host alone
  // form the origin.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure so that media capture and storage behave as on https; local so
  // that no remote page can load our files.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

// The initialiser of scheme_ reads config_.assets, not the moved-from parameter, so config_ must
// stay declared before scheme_.
QtShell::QtShell(ShellConfig config, QWebEngineProfile* profile)
    : config_(std::move(config)), profile_(profile), scheme_(std::make_unique<AssetSchemeHandler>(config_.assets)) {
  if (!profile_) profile_ = new QWebEngineProfile(this);  // off the record
  profile_->installUrlSchemeHandler(kPageScheme, scheme_.get());
}

QtShell::~QtShell() {
  // The windows go first because their pages use the profile. The handler is then taken out of the
  // profile while scheme_ still exists; a profile passed in by the caller may outlive this object.
  // A pointer whose window is already gone is null, and deleting that does nothing.
  for (auto& [label, w] : windows_) delete w.data();
  if (profile_) profile_->removeUrlSchemeHandler(scheme_.get());
}

WebWindow* QtShell::create_window(const WindowSpec& spec) {
  auto* w = new WebWindow(this, spec, profile_);
  windows_[spec.label] = w;
  if (spec.visible) w->show();
  return w;
}

WebWindow* QtShell::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

// Runs f on the main thread and returns its result. A caller already on that thread runs it
// directly, since a blocking queued call to one's own thread would deadlock. Other callers wait
// until the task has run, which is why f and the task may be captured by reference. It also
// deadlocks if the main thread is itself waiting for the caller.
template <class F>
auto QtShell::on_main_sync(F&& f) -> decltype(f()) {
  if (QThread::currentThread() == thread()) return f();
  std::packaged_task<decltype(f())()> task(std::forward<F>(f));
  auto result = task.get_future();
  QMetaObject::invokeMethod(this, [&task] { task(); }, Qt::BlockingQueuedConnection);
  return result.get();
}

// An empty label means every window, otherwise only the one with that exact name. Must run on the
// main thread, as it walks windows_ without a lock.
void QtShell::deliver(const std::string& label, const std::string& event, const std::string& payload) {
  for (auto& [name, w] : windows_) {
    if (!w || (!label.empty() && name != label)) continue;
    // Windows without the listen permission receive no events.
    if (!w->allowed("event.listen")) continue;
    Q_EMIT w->bridge()->event(QString::fromStdString(event), QString::fromStdString(payload));
  }
}

void QtShell::emit(std::string_view event, std::string payload_json) {
  emit_to("", event, std::move(payload_json));
}

// The views are copied into strings because the caller's text may be gone when the queued call
// runs. The answer is nullopt even if no window has the label, as the lookup happens later, in
// deliver.
std::optional<std::string> QtShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  // Delivery is queued to the main thread; handing it on cannot fail here.
  QMetaObject::invokeMethod(
      this,
      [this, label = std::string(label), event = std::string(event), payload = std::move(payload_json)] {
        deliver(label, event, payload);
      },
      Qt::QueuedConnection);
  return std::nullopt;
}

bool QtShell::has_window(std::string_view label) {
  return on_main_sync([&] { return window(label) != nullptr; });
}

bool QtShell::show_window(std::string_view label) {
  return on_main_sync([&] {
    WebWindow* w = window(label);
    if (!w) return false;
    w->show();
    return true;
  });
}

bool QtShell::hide_window(std::string_view label) {
  return on_main_sync([&] {
    WebWindow* w = window(label);
    if (!w) return false;
    w->hide();
    return true;
  });
}

void QtShell::show_main_window() {
  run_on_main([this] {
    WebWindow* w = window("main");
    if (!w) return;
    // Clears only the minimised bit, so a window that was maximised before comes back maximised.
    if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->activateWindow();
  });
}

bool QtShell::our_link(const std::string& text) const {
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  return url.isValid() && !url.isRelative() &&
         url.scheme().compare(QString::fromStdString(config_.deep_link_scheme), Qt::CaseInsensitive) == 0;
}

std::vector<std::string> QtShell::current_deep_links() const {
  std::lock_guard lock(links_mu_);
  return links_;
}

void QtShell::set_start_link(const std::vector<std::string>& args) {
  // Two entries mean the program path and one argument; with more or fewer, no link is taken.
  if (args.size() == 2 && our_link(args[1])) {
    std::lock_guard lock(links_mu_);
    links_ = {args[1]};
  }
}

void QtShell::on_second_instance(const std::vector<std::string>& args) {
  if (args.size() == 2 && our_link(args[1])) {
    std::lock_guard lock(links_mu_);
    links_ = {args[1]};
    json::Value list = json::Value::array();
    list.push(json::Value::string(args[1]));
    // Emitting under the lock cannot deadlock, because emit only queues the delivery. The link is
    // stored before pages hear of it, so a page that reacts by reading the current links finds the
    // new one.
    emit("deep-link://new-url", json::to_compact(list));
  }
  show_main_window();
}

// Queued even when called from the main thread, so the task runs after the current handler
// returns, not inside this call.
void QtShell::run_on_main(std::function<void()> task) {
  QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void QtShell::set_tray_sync_mark(bool on) {
  run_on_main([this, on] {
    // The pointer is checked when the task runs, not when it is posted, since the tray may be set
    // or cleared in between.
    if (tray_) tray_->set_sync_checked(on);
  });
}

void QtShell::apply_pet_switch(bool enabled) {
  run_on_main([this, enabled] { show_pet_windows(enabled); });
}

void QtShell::show_pet_windows(bool enabled) {
  for (const pet::PetWindow& p : pet::pet_windows()) {
    WebWindow* w = window(p.label);
    if (!enabled) {
      if (w) w->hide();
      continue;
    }
    // A window that already exists is only shown again; its mouse setting stays as it was last
    // left.
    if (w) {
      w->show();
      continue;
    }
    WindowSpec spec;
    spec.label = p.label;
    spec.url_path = p.page;
    spec.title = p.title;
    spec.width = p.width;
    spec.height = p.height;
    spec.decorations = false;
    spec.transparent = true;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.activate = false;
    w = create_window(spec);
    // A new window lets clicks through until its page says otherwise.
    w->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // The widget attribute affects only mouse handling inside this program; the native flag lets
    // clicks reach other programs' windows. The native handle exists once the window has been
    // shown, so this has to follow create_window, which shows it because spec.visible defaults to
    // true.
    if (QWindow* handle = w->windowHandle()) handle->setFlag(Qt::WindowTransparentForInput, true);
  }
}

bool QtShell::open_with_system(std::string_view target) {
  QString text = QString::fromUtf8(target.data(), static_cast<qsizetype>(target.size()));
  // Accepts loosely typed text as well as full addresses: a bare "example.org" becomes an http
  // address.
  QUrl url = QUrl::fromUserInput(text);
  return on_main_sync([&] { return QDesktopServices::openUrl(url); });
}

namespace {

// How long the file manager may take to answer before the parent folder is
// opened instead.
constexpr int kShowItemsTimeoutMs = 5'000;

constexpr std::string_view kNoApplication = "no application is set to open this file";

// Nothing when something is at `path`, else the system's text.
std::optional<std::string> missing_path_error(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

// Treats the text as a plain path, so a "#" or "?" in a file name stays part of the name instead
// of starting a fragment or query.
QUrl local_url(const std::string& path) {
  return QUrl::fromLocalFile(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
}

}  // namespace

bool desktop_has_handler(const std::string& path, const std::string& query_program,
                         std::chrono::milliseconds deadline) {
  const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(path));
  QStringList types{type.name()};
  // The file's own type comes first, then its ancestors, so an application registered for plain
  // text also counts for a source file derived from it.
  types += type.allAncestors();
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (const QString& name : types) {
    // Each query gets only what is left of the shared deadline: if the first of 5000 ms takes 1200
    // ms, the second may use at most 3800 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return true;
    platform::ProcessSpec spec;
    spec.program = query_program;
    spec.args = {"query", "default", name.toStdString()};
    spec.stdout_cap = 4096;
    spec.stderr_cap = 4096;
    spec.deadline = left;
    auto run = platform::run_process(spec);
    if (!run || !run->succeeded()) {
      log::get("shell").info("could not ask the desktop for an application for {} ({}); opening the file anyway",
                             name.toStdString(), run ? "exit " + std::to_string(run->exit_code) : run.error().detail());
      return true;
    }
    // Success with empty output means that no application is set for this type, so the loop goes
    // on to the next ancestor.
    if (!QString::fromStdString(run->out).trimmed().isEmpty()) return true;
  }
  return false;
}

// The checks run on the calling thread and only the opening itself on the main thread, so a slow
// MIME query does not block the windows unless the main thread is the caller.
std::optional<std::string> QtShell::open_path(const std::string& path) {
  if (auto missing = missing_path_error(path)) return missing;
  if (!desktop_has_handler(path)) return std::string(kNoApplication);
  const QUrl url = local_url(path);
  const bool opened = on_main_sync([&] { return QDesktopServices::openUrl(url); });
  if (!opened) return std::string(kNoApplication);
  return std::nullopt;
}

// Only a missing path is reported to the caller. The rest runs later on the main thread, and a
// refusal or timeout of the file manager leads to the folder being opened, not to an error here.
std::optional<std::string> QtShell::reveal_path(const std::string& path) {
  if (auto missing = missing_path_error(path)) return missing;
  const QUrl url = local_url(path);
  const QUrl parent = QUrl::fromLocalFile(QFileInfo(url.toLocalFile()).absolutePath());
  run_on_main([this, url, parent] {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    // ShowItems takes a list of addresses and a startup id, which is left empty.
    call << QStringList{url.toString()} << QString();
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kShowItemsTimeoutMs), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [parent](QDBusPendingCallWatcher* w) {
      if (w->isError()) {
        log::get("shell").info("file manager did not show the file ({}); opening its folder",
                               w->error().message().toStdString());
        QDesktopServices::openUrl(parent);
      }
      // The watcher is a child of the shell, so without this each call would leave one behind
      // until the shell ends.
      w->deleteLater();
    });
  });
  return std::nullopt;
}

void QtShell::exit(int code) {
  // Posted so that it takes effect inside the running event loop, from any thread; calling
  // QCoreApplication::exit before the loop starts would do nothing.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [code] { QCoreApplication::exit(code); },
                            Qt::QueuedConnection);
}

void QtShell::restart() {
  // The new run must not start while this one still holds the
  // single-instance lock (it would hand its arguments to this dying
  // instance and end, and the program would vanish) or the fixed ports.
  // So this run only ends its event loop; run_app then stops the device and
  // releases the lock, and the entry replaces the process with a new run.
  restart_requested_.store(true);
  exit(0);
}

}  // namespace qf::app::shell
