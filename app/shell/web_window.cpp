#include "app/shell/web_window.h"

#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWindow>

#include <fmt/format.h>

#include "app/shell/bridge_script.h"
#include "app/shell/qt_shell.h"
#include "core/log/log.h"

namespace qf::app::shell {
namespace {

spdlog::logger& lg() { return qf::log::get("shell"); }

QWebEngineScript make_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

// A JSON string literal of a text that holds no character needing more than
// the basic escapes (error texts we build ourselves).
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Bridge::Bridge(QtShell* shell, WebWindow* window) : QObject(window), shell_(shell), window_(window) {}

void Bridge::answer(int id, bool ok, std::string json) {
  // Replies may come from any thread; the signal must leave from ours.
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, id, ok, json = std::move(json)] {
        if (self) Q_EMIT self->reply(id, ok, QString::fromStdString(json));
      },
      Qt::QueuedConnection);
}

void Bridge::dispatch(int id, CommandCall call) {
  call.window_label = window_->label();
  call.local_page = window_->local_page();
  const auto& commands = shell_->config().commands;
  std::string name = call.name;
  // Settle exactly once, whatever the handler does.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  CommandReply reply = [this, self = QPointer<Bridge>(this), id, settled](bool ok, std::string json) {
    if (settled->exchange(true) || !self) return;
    answer(id, ok, std::move(json));
  };
  bool known = false;
  if (!call.local_page) {
    // Pages from anywhere but our own scheme reach no command at all.
    answer(id, false, quote(fmt::format("Command {} not allowed by ACL", name)));
    return;
  }
  if (commands) known = commands(std::move(call), reply);
  if (!known && !settled->exchange(true)) answer(id, false, quote(fmt::format("Command {} not found", name)));
}

void Bridge::invoke(int id, const QString& name, const QString& args_json) {
  CommandCall call;
  call.name = name.toStdString();
  call.args_json = args_json.toStdString();
  dispatch(id, std::move(call));
}

void Bridge::invokeRaw(int id, const QString& name, const QString& body_base64, const QStringList& headers) {
  CommandCall call;
  call.name = name.toStdString();
  call.raw = true;
  QByteArray body = QByteArray::fromBase64(body_base64.toLatin1());
  call.body.assign(body.constData(), static_cast<size_t>(body.size()));
  for (qsizetype i = 0; i + 1 < headers.size(); i += 2) {
    call.headers.emplace_back(headers[i].toLower().toStdString(), headers[i + 1].toStdString());
  }
  dispatch(id, std::move(call));
}

void Bridge::builtin(int id, const QString& op_name, const QVariantList& args) {
  std::string op = op_name.toStdString();
  if (!window_->allowed(op)) {
    answer(id, false, quote(fmt::format("Command {} not allowed by ACL", op)));
    return;
  }
  auto arg_int = [&](int i) { return i < args.size() ? args[i].toInt() : 0; };
  QWindow* handle = window_->windowHandle();
  if (op == "event.listen") {
    answer(id, true, "null");
  } else if (op == "window.minimize") {
    window_->showMinimized();
    answer(id, true, "null");
  } else if (op == "window.toggleMaximize" || op == "window.internalToggleMaximize") {
    window_->isMaximized() ? window_->showNormal() : window_->showMaximized();
    answer(id, true, "null");
  } else if (op == "window.close") {
    window_->close();
    answer(id, true, "null");
  } else if (op == "window.startDragging") {
    if (handle) handle->startSystemMove();
    answer(id, true, "null");
  } else if (op == "window.setPosition") {
    window_->move(arg_int(0), arg_int(1));
    answer(id, true, "null");
  } else if (op == "window.setSize") {
    window_->resize(arg_int(0), arg_int(1));
    answer(id, true, "null");
  } else if (op == "window.setIgnoreCursorEvents") {
    bool ignore = !args.isEmpty() && args[0].toBool();
    window_->setAttribute(Qt::WA_TransparentForMouseEvents, ignore);
    if (handle) handle->setFlag(Qt::WindowTransparentForInput, ignore);
    answer(id, true, "null");
  } else if (op == "window.setTheme") {
    // The desktop decides the title bar's colours here; nothing to apply.
    answer(id, true, "null");
  } else if (op == "window.cursorPosition") {
    QPoint p = QCursor::pos();
    answer(id, true, fmt::format("{{\"x\":{},\"y\":{}}}", p.x(), p.y()));
  } else if (op == "window.primaryMonitor") {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
      answer(id, true, "null");
      return;
    }
    QRect g = screen->geometry();
    answer(id, true,
           fmt::format("{{\"position\":{{\"x\":{},\"y\":{}}},\"size\":{{\"width\":{},\"height\":{}}},"
                       "\"scaleFactor\":{}}}",
                       g.x(), g.y(), g.width(), g.height(), screen->devicePixelRatio()));
  } else if (op == "app.version") {
    answer(id, true, quote(shell_->config().version));
  } else {
    answer(id, false, quote(fmt::format("Command {} not allowed by ACL", op)));
  }
}

WebWindow::WebWindow(QtShell* shell, const WindowSpec& spec, QWebEngineProfile* profile)
    : shell_(shell), label_(spec.label) {
  auto* page = new QWebEnginePage(profile, this);
  setPage(page);
  bridge_ = new Bridge(shell, this);
  channel_ = new QWebChannel(this);
  channel_->registerObject(QStringLiteral("qf"), bridge_);
  page->setWebChannel(channel_);

  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (channel_js.open(QIODevice::ReadOnly)) {
    page->scripts().insert(make_script(QStringLiteral("qwebchannel"), QString::fromUtf8(channel_js.readAll())));
  } else {
    lg().error("the web channel script is missing; pages cannot reach the native side");
  }
  page->scripts().insert(make_script(QStringLiteral("qf-bridge"), QString::fromUtf8(kBridgeScript)));

  // Microphone and camera are granted only to our own pages.
  connect(page, &QWebEnginePage::featurePermissionRequested, this,
          [this, page](const QUrl& origin, QWebEnginePage::Feature feature) {
            bool media = feature == QWebEnginePage::MediaAudioCapture || feature == QWebEnginePage::MediaVideoCapture ||
                         feature == QWebEnginePage::MediaAudioVideoCapture;
            if (media && origin.scheme() == QLatin1String(kPageScheme)) {
              page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionGrantedByUser);
            }
            // Anything else: leave it to the engine's own handling.
          });

  setWindowTitle(QString::fromStdString(spec.title));
  resize(spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) setMinimumSize(spec.min_width, spec.min_height);
  Qt::WindowFlags flags = windowFlags();
  if (!spec.decorations) flags |= Qt::FramelessWindowHint;
  if (spec.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (spec.skip_taskbar) flags |= Qt::Tool;
  setWindowFlags(flags);
  if (spec.transparent) {
    setAttribute(Qt::WA_TranslucentBackground);
    page->setBackgroundColor(Qt::transparent);
  }
  QUrl url;
  url.setScheme(QLatin1String(kPageScheme));
  url.setHost(QLatin1String(kPageHost));
  std::string path = spec.url_path;
  std::string fragment;
  if (auto hash = path.find('#'); hash != std::string::npos) {
    fragment = path.substr(hash + 1);
    path.resize(hash);
  }
  url.setPath(QString::fromStdString("/" + path));
  if (!fragment.empty()) url.setFragment(QString::fromStdString(fragment));
  load(url);
}

bool WebWindow::local_page() const {
  QUrl url = page()->url();
  return url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String(kPageHost);
}

bool WebWindow::allowed(std::string_view op) const {
  const auto& check = shell_->config().allow_builtin;
  return check && check(op, label_, local_page());
}

void WebWindow::closeEvent(QCloseEvent* event) {
  // Closing the main window only hides it: the program lives in the tray.
  if (label_ == "main") {
    event->ignore();
    hide();
    return;
  }
  QWebEngineView::closeEvent(event);
}

}  // namespace qf::app::shell
