/*
 * Shows one page on the program's own scheme in a web view and gives that page a channel to native
 * code. The window's constructor sets up a guarded page, the bridge and the injected scripts, then
 * starts the load. Page calls enter the bridge either as commands, which go through dispatch() to
 * the handler in the host's config, or as built-in window operations, which are checked with
 * allowed() first. Both kinds end in answer(), which queues the reply signal under the page's
 * request id. Navigation off the scheme is refused, and new windows become throwaway pages that
 * pass links to the system.
 */
#include "app/shell/web_window.h"

#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QFileDialog>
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
#include "app/shell/file_drop.h"
#include "app/shell/page_permissions.h"
#include "core/json/json.h"
#include "core/log/log.h"

namespace qf::app::shell {
namespace {

// Runs before the page's own scripts and in their JavaScript world, so globals set here are
// visible to them. Frames inside the page do not get the script.
QWebEngineScript make_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

// The window is also the QObject parent, so the bridge is destroyed with it and window_ does not
// outlive its target.
Bridge::Bridge(WindowHost* host, WebWindow* window) : QObject(window), host_(host), window_(window) {}

void Bridge::answer(int id, bool ok, std::string json) {
  // Replies may come from any thread; the signal must leave from ours.
  QPointer<Bridge> self(this);
  // Queued even when called on the bridge's own thread, so the signal leaves from the event loop
  // after the page's call has returned.
  QMetaObject::invokeMethod(
      this,
      [self, id, ok, json = std::move(json)] {
        if (self) Q_EMIT self->reply(id, ok, QString::fromStdString(json));
      },
      Qt::QueuedConnection);
}

// The label and the local-page mark are read from the window at the time of the call and not from
// the page's arguments, so a page cannot claim to be another window.
void Bridge::dispatch(int id, CommandCall call) {
  call.window_label = window_->label();
  call.local_page = window_->local_page();
  const auto& commands = host_->config().commands;
  // Copied because call is moved into the handler before the "not found" message may need the
  // name.
  std::string name = call.name;
  // Settle exactly once, whatever the handler does.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  // The handler may copy this and call it later. The copies share one flag, and exchange() returns
  // its old value, so the first call sees false and answers while later ones see true and drop
  // out.
  CommandReply reply = [this, self = QPointer<Bridge>(this), id, settled](bool ok, std::string json) {
    if (settled->exchange(true) || !self) return;
    answer(id, ok, std::move(json));
  };
  bool known = false;
  if (!call.local_page) {
    // Pages from anywhere but our own scheme reach no command at all.
    answer(id, false, json::to_compact(json::Value::string(fmt::format("Command {} not allowed by ACL", name))));
    return;
  }
  if (commands) known = commands(std::move(call), reply);
  // Covers an unset handler as well as an unknown name. If the handler returned false but had
  // already replied, the flag is set and no second answer goes out.
  if (!known && !settled->exchange(true)) answer(id, false, json::to_compact(json::Value::string(fmt::format("Command {} not found", name))));
}

// The arguments stay JSON text here; parsing them is left to the command.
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
  // Decoded where the command runs, which for an upload is off this thread.
  call.decode_body = [text = body_base64] {
    // Characters outside the base64 alphabet are skipped by fromBase64's default mode, so bad
    // input gives different bytes and not an error.
    const QByteArray body = QByteArray::fromBase64(text.toLatin1());
    return std::string(body.constData(), static_cast<size_t>(body.size()));
  };
  // Headers come as a flat list of name, value, name, value. A last name without a value is
  // dropped: with three entries, i = 0 takes the first pair and i = 2 fails 3 < 3. Names are
  // lowered so that lookups need one spelling.
  for (qsizetype i = 0; i + 1 < headers.size(); i += 2) {
    call.headers.emplace_back(headers[i].toLower().toStdString(), headers[i + 1].toStdString());
  }
  dispatch(id, std::move(call));
}

namespace {

json::Value point(int x, int y) {
  json::Value v = json::Value::object();
  v.add("x", json::Value::i64(x));
  v.add("y", json::Value::i64(y));
  return v;
}

json::Value size(int w, int h) {
  json::Value v = json::Value::object();
  v.add("width", json::Value::i64(w));
  v.add("height", json::Value::i64(h));
  return v;
}

// Screen geometry in physical pixels, as the page expects.
json::Value monitor(const QScreen* screen) {
  // Qt reports logical pixels. Each value is multiplied by this screen's ratio and cut to an
  // integer: a width of 1366 at 1.25 gives 1707.5, sent as 1707.
  qreal ratio = screen->devicePixelRatio();
  auto phys = [ratio](int v) { return static_cast<int>(v * ratio); };
  QRect g = screen->geometry();
  QRect a = screen->availableGeometry();
  json::Value work = json::Value::object();
  work.add("position", point(phys(a.x()), phys(a.y())));
  work.add("size", size(phys(a.width()), phys(a.height())));
  json::Value v = json::Value::object();
  v.add("name", json::Value::string(screen->name().toStdString()));
  v.add("scaleFactor", json::Value::f64(ratio));
  v.add("position", point(phys(g.x()), phys(g.y())));
  v.add("size", size(phys(g.width()), phys(g.height())));
  v.add("workArea", std::move(work));
  return v;
}

// An empty list gives an empty array, not null; callers that want null for "nothing" test for that
// first.
json::Value texts(const std::vector<std::string>& list) {
  json::Value v = json::Value::array();
  for (const auto& t : list) v.push(json::Value::string(t));
  return v;
}

}  // namespace

// Permission is settled before any operation runs, and each branch then answers once under the
// same id.
void Bridge::builtin(int id, const QString& op_name, const QVariantList& args) {
  std::string op = op_name.toStdString();
  if (!window_->allowed(op)) {
    answer(id, false, json::to_compact(json::Value::string(fmt::format("Command {} not allowed by ACL", op))));
    return;
  }
  // A missing argument, or one that does not convert to a number, counts as 0.
  auto arg_int = [&](int i) { return i < args.size() ? args[i].toInt() : 0; };
  auto ok = [&](const json::Value& v) { answer(id, true, json::to_compact(v)); };
  // Null until the native window has been created, hence the tests before each use.
  QWindow* handle = window_->windowHandle();
  // Registers nothing; the null answer tells the page that it passed the permission check.
  if (op == "event.listen") {
    ok(json::Value());
  } else if (op == "window.minimize") {
    window_->showMinimized();
    ok(json::Value());
  } else if (op == "window.toggleMaximize" || op == "window.internalToggleMaximize") {
    window_->isMaximized() ? window_->showNormal() : window_->showMaximized();
    ok(json::Value());
  } else if (op == "window.close") {
    // Goes through closeEvent(), so for the main window this means hiding.
    window_->close();
    ok(json::Value());
  } else if (op == "window.startDragging") {
    if (handle) handle->startSystemMove();
    ok(json::Value());
  } else if (op == "window.setPosition") {
    // Physical pixels from the page; Qt places windows in logical ones.
    qreal ratio = window_->devicePixelRatioF();
    // At a ratio of 1.5, a requested x of 300 becomes 200.
    window_->move(static_cast<int>(arg_int(0) / ratio), static_cast<int>(arg_int(1) / ratio));
    ok(json::Value());
  } else if (op == "window.setSize") {
    // Used as logical pixels, with no division by the ratio, unlike the position above.
    window_->resize(arg_int(0), arg_int(1));
    ok(json::Value());
  } else if (op == "window.setIgnoreCursorEvents") {
    bool ignore = !args.isEmpty() && args[0].toBool();
    // The attribute affects mouse handling among Qt's widgets; the window flag makes the native
    // window let input through to whatever lies beneath it.
    window_->setAttribute(Qt::WA_TransparentForMouseEvents, ignore);
    if (handle) handle->setFlag(Qt::WindowTransparentForInput, ignore);
    ok(json::Value());
  } else if (op == "window.setTheme") {
    // The desktop draws the decorations here; the page's colour scheme must
    // not follow this call, so nothing changes.
    ok(json::Value());
  } else if (op == "window.cursorPosition") {
    QPoint p = QCursor::pos();
    // Without a primary screen the position goes out unscaled.
    qreal ratio = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->devicePixelRatio() : 1.0;
    ok(point(static_cast<int>(p.x() * ratio), static_cast<int>(p.y() * ratio)));
  } else if (op == "window.primaryMonitor") {
    QScreen* screen = QGuiApplication::primaryScreen();
    ok(screen ? monitor(screen) : json::Value());
  } else if (op == "app.version") {
    ok(json::Value::string(host_->config().version));
  } else if (op == "deepLink.current") {
    auto links = host_->current_deep_links();
    ok(links.empty() ? json::Value() : texts(links));
  } else if (op == "dialog.open") {
    QVariantMap opts = args.isEmpty() ? QVariantMap() : args[0].toMap();
    QStringList filters;
    // A filter named "Images" with the extensions png and jpg becomes "Images (*.png *.jpg)".
    // Several filters are later joined with ";;", the separator Qt's file dialogs expect.
    for (const QVariant& f : opts.value("filters").toList()) {
      QVariantMap m = f.toMap();
      QStringList patterns;
      for (const QVariant& e : m.value("extensions").toList()) patterns << "*." + e.toString();
      filters << QStringLiteral("%1 (%2)").arg(m.value("name").toString(), patterns.join(' '));
    }
    std::vector<std::string> chosen;
    // A directory request takes precedence over "multiple" in the choice of dialog.
    if (opts.value("directory").toBool()) {
      QString dir = QFileDialog::getExistingDirectory(window_);
      if (!dir.isEmpty()) chosen.push_back(dir.toStdString());
    } else if (opts.value("multiple").toBool()) {
      for (const QString& f : QFileDialog::getOpenFileNames(window_, QString(), QString(), filters.join(";;"))) {
        chosen.push_back(f.toStdString());
      }
    } else {
      QString f = QFileDialog::getOpenFileName(window_, QString(), QString(), filters.join(";;"));
      if (!f.isEmpty()) chosen.push_back(f.toStdString());
    }
    // A cancelled dialog answers null. With "multiple" the answer is an array even for a single
    // choice; otherwise it is a plain string.
    if (chosen.empty()) ok(json::Value());
    else if (opts.value("multiple").toBool()) ok(texts(chosen));
    else ok(json::Value::string(chosen.front()));
  } else {
    // An operation that the config allows but no branch handles gets the same refusal as a
    // forbidden one.
    answer(id, false, json::to_compact(json::Value::string(fmt::format("Command {} not allowed by ACL", op))));
  }
}

namespace {

// Schemes the system opens for links that leave the program.
bool opens_outside(const QUrl& url) {
  // QUrl lowers the scheme when it parses an address, so exact comparison is enough.
  const QString scheme = url.scheme();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
         scheme == QLatin1String("mailto") || scheme == QLatin1String("tel");
}

// The page a new window would show: it never loads anything. The first
// address it is sent to (a link with target _blank, or clicked with a
// modifier) goes to the system's handler when it is a web, mail or phone
// link; then the page goes away.
class ExternalLinkPage final : public QWebEnginePage {
 public:
  ExternalLinkPage(WindowHost* host, QWebEngineProfile* profile, QObject* parent)
      : QWebEnginePage(profile, parent), host_(host) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (!done_) {
      // deleteLater() takes effect back in the event loop, and another request may arrive before
      // then; the flag keeps it from opening a second link.
      done_ = true;
      if (opens_outside(url)) {
        host_->open_with_system(url.toString().toStdString());
      } else {
        qf::log::get("shell").warn("new window for {} refused", url.scheme().toStdString());
      }
      deleteLater();
    }
    return false;
  }

 private:
  WindowHost* host_;
  bool done_ = false;
};

// Our pages stay on our own scheme: every navigation of a window away from
// it is refused, so no other site ever gets the bridge or the window.
class GuardedPage final : public QWebEnginePage {
 public:
  GuardedPage(WindowHost* host, QWebEngineProfile* profile, QObject* parent)
      : QWebEnginePage(profile, parent), host_(host) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) override {
    // The host is not compared here; local_page() does that before a command may run.
    if (url.scheme() == QLatin1String(kPageScheme)) return true;
    // Frames inside our page may show inline content of its own.
    const QString scheme = url.scheme();
    // A top-level document of these schemes is still refused, since it would take the place of our
    // page.
    if (!main_frame && (scheme == QLatin1String("about") || scheme == QLatin1String("data") ||
                        scheme == QLatin1String("blob"))) {
      return true;
    }
    qf::log::get("shell").warn("navigation to a {} address refused", scheme.toStdString());
    return false;
  }

  // The engine sends the new window's address to the returned page, whose navigation check handles
  // it. As a child of this page it is also destroyed if no address ever comes.
  QWebEnginePage* createWindow(WebWindowType) override { return new ExternalLinkPage(host_, profile(), this); }

 private:
  WindowHost* host_;
};

}  // namespace

// Scripts and channel are attached before load() at the end, because a script injected at document
// creation misses a document that already exists.
WebWindow::WebWindow(WindowHost* host, const WindowSpec& spec, QWebEngineProfile* profile)
    : host_(host), label_(spec.label) {
  auto* page = new GuardedPage(host, profile, this);
  setPage(page);
  bridge_ = new Bridge(host, this);
  new FileDropRelay(this, [host, label = label_](std::string payload) {
    host->emit_to(label, kDragDropEvent, std::move(payload));
  });
  channel_ = new QWebChannel(this);
  // The page finds the bridge under this name, so it must match the one used in the page's
  // scripts.
  channel_->registerObject(QStringLiteral("qf"), bridge_);
  page->setWebChannel(channel_);

  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (channel_js.open(QIODevice::ReadOnly)) {
    page->scripts().insert(make_script(QStringLiteral("qwebchannel"), QString::fromUtf8(channel_js.readAll())));
  } else {
    qf::log::get("shell").error("the web channel script is missing; pages cannot reach the native side");
  }
  if (!spec.decorations) {
    // Without system decorations the page draws its own title bar.
    page->scripts().insert(make_script(QStringLiteral("qf-frameless"), QStringLiteral("window.__qfFrameless = true;")));
  }
  page->scripts().insert(make_script(QStringLiteral("qf-bridge"), QString::fromUtf8(kBridgeScript)));

  answer_permission_requests(page, this);
  // The success flag is ignored: a failed load also releases a waiting main window, which would
  // otherwise stay hidden. Clearing the request keeps a later reload from showing a window that
  // was hidden since.
  connect(page, &QWebEnginePage::loadFinished, this, [this](bool) {
    loaded_ = true;
    if (!show_when_loaded_) return;
    show_when_loaded_ = false;
    QWebEngineView::setVisible(true);
  });

  setWindowTitle(QString::fromStdString(spec.title));
  resize(spec.width, spec.height);
  // One limit may be given alone; a 0 for the other sets no lower bound.
  if (spec.min_width > 0 || spec.min_height > 0) setMinimumSize(spec.min_width, spec.min_height);
  Qt::WindowFlags flags = windowFlags();
  if (!spec.decorations) flags |= Qt::FramelessWindowHint;
  if (spec.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (spec.skip_taskbar) flags |= Qt::Tool;
  // Qt hides a visible window when its flags change, so this is done before the first show.
  setWindowFlags(flags);
  if (!spec.activate) setAttribute(Qt::WA_ShowWithoutActivating);
  if (spec.transparent) {
    setAttribute(Qt::WA_TranslucentBackground);
    // The page paints an opaque background of its own, so a translucent window alone would not
    // show through.
    page->setBackgroundColor(Qt::transparent);
  }
  QUrl url;
  url.setScheme(QLatin1String(kPageScheme));
  url.setHost(QLatin1String(kPageHost));
  std::string path = spec.url_path;
  std::string fragment;
  // Split by hand because setPath() would treat "#" as part of the path. "index.html#about" gives
  // the path "/index.html" and the fragment "about".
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
  // With no check configured, each operation is refused.
  const auto& check = host_->config().allow_builtin;
  return check && check(op, label_, local_page());
}

// Qt's show() and hide() both arrive here. Other windows appear at once, loaded or not.
void WebWindow::setVisible(bool visible) {
  if (visible && !loaded_ && label_ == "main") {
    show_when_loaded_ = true;
    return;
  }
  // Hiding before the load ends withdraws the waiting request, so the window does not pop up
  // afterwards.
  if (!visible) show_when_loaded_ = false;
  QWebEngineView::setVisible(visible);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  // Closing the main window only hides it: the program lives in the tray.
  if (label_ == "main") {
    // Ignoring the event stops Qt from closing the window, so the page and its bridge stay alive
    // while it is hidden.
    event->ignore();
    hide();
    return;
  }
  QWebEngineView::closeEvent(event);
}

}  // namespace qf::app::shell
