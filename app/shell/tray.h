// The tray icon and its menu: open the main window, switch clipboard
// synchronisation, quit. The program lives here once the main window is
// closed.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QIcon;

namespace qf::app::shell {

struct TrayActions {
  std::function<void()> show_main;
  // Called with the new value (the opposite of the current switch).
  std::function<void()> toggle_sync;
  std::function<void()> quit;
};

class Tray final : public QObject {
  Q_OBJECT
 public:
  Tray(const QIcon& icon, bool sync_enabled, TrayActions actions);
  ~Tray() override;

  // Sets the check mark of the synchronisation entry.
  void set_sync_checked(bool on);

  // The handlers, public so tests can drive them without a tray host.
  void menu_event(const QString& id);
  void icon_clicked_left();

  QMenu* menu() const { return menu_; }

 private:
  TrayActions actions_;
  QMenu* menu_;
  QAction* sync_;
  QSystemTrayIcon* icon_;
};

}  // namespace qf::app::shell
