// One top-level window showing a page of ours, with its bridge object.
// A window knows the shell that made it only through WindowHost, so windows
// stand below the shell: the shell makes and keeps them, never the reverse.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QWebEngineView>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell_config.h"

class QWebChannel;

namespace qf::app::shell {

class WebWindow;

// What a window and its bridge ask of the shell that made them. The shell
// outlives its windows. Main thread, except where a member says otherwise.
class WindowHost {
 public:
  virtual const ShellConfig& config() const = 0;
  // The deep links the program was opened with (the latest hand-over wins).
  virtual std::vector<std::string> current_deep_links() const = 0;
  // Opens an address with the system's handler (links leaving the program).
  virtual bool open_with_system(std::string_view target) = 0;
  // Sends an event to the page of the window `label`; any thread.
  virtual std::optional<std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string payload_json) = 0;

 protected:
  ~WindowHost() = default;
};

// The object a page reaches as channel.objects.qf. Each call carries the
// page's request id; the answer comes back through reply().
class Bridge final : public QObject {
  Q_OBJECT
 public:
  Bridge(WindowHost* host, WebWindow* window);

  Q_INVOKABLE void invoke(int id, const QString& name, const QString& args_json);
  Q_INVOKABLE void invokeRaw(int id, const QString& name, const QString& body_base64, const QStringList& headers);
  Q_INVOKABLE void builtin(int id, const QString& op, const QVariantList& args);

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& json);
  void event(const QString& name, const QString& payload_json);

 private:
  void dispatch(int id, CommandCall call);
  void answer(int id, bool ok, std::string json);

  WindowHost* host_;
  WebWindow* window_;
};

class WebWindow final : public QWebEngineView {
  Q_OBJECT
 public:
  WebWindow(WindowHost* host, const WindowSpec& spec, QWebEngineProfile* profile);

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
  WindowHost* host_;
  std::string label_;
  Bridge* bridge_;
  QWebChannel* channel_;
  bool loaded_ = false;
  bool show_when_loaded_ = false;
};

}  // namespace qf::app::shell
