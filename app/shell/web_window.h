// One top-level window showing a page of ours, with its bridge object.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QWebEngineView>

#include <string>

#include "app/shell/shell_config.h"

class QWebChannel;

namespace qf::app::shell {

class QtShell;
class WebWindow;

// The object a page reaches as channel.objects.qf. Each call carries the
// page's request id; the answer comes back through reply().
class Bridge final : public QObject {
  Q_OBJECT
 public:
  Bridge(QtShell* shell, WebWindow* window);

  Q_INVOKABLE void invoke(int id, const QString& name, const QString& args_json);
  Q_INVOKABLE void invokeRaw(int id, const QString& name, const QString& body_base64, const QStringList& headers);
  Q_INVOKABLE void builtin(int id, const QString& op, const QVariantList& args);

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& json);
  void event(const QString& name, const QString& payload_json);

 private:
  void dispatch(int id, CommandCall call);
  void answer(int id, bool ok, std::string json);

  QtShell* shell_;
  WebWindow* window_;
};

class WebWindow final : public QWebEngineView {
  Q_OBJECT
 public:
  WebWindow(QtShell* shell, const WindowSpec& spec, QWebEngineProfile* profile);

  const std::string& label() const { return label_; }
  Bridge* bridge() const { return bridge_; }
  // True while the page shown is one of our embedded pages.
  bool local_page() const;
  // Whether the window may receive events and use built-in operations.
  bool allowed(std::string_view op) const;

  // The main window, asked to show before its page has loaded, shows once it
  // has: its first frame is then the page's own ("Starting…"), not an empty
  // window while the program is still setting up.
  void setVisible(bool visible) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QtShell* shell_;
  std::string label_;
  Bridge* bridge_;
  QWebChannel* channel_;
  bool loaded_ = false;
  bool show_when_loaded_ = false;
};

}  // namespace qf::app::shell
