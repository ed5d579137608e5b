#include "app/shell/tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace qf::app::shell {

Tray::Tray(const QIcon& icon, bool sync_enabled, TrayActions actions) : actions_(std::move(actions)) {
  menu_ = new QMenu();
  auto add = [this](const char* id, const QString& text, bool checkable) {
    QAction* a = menu_->addAction(text);
    a->setObjectName(QString::fromLatin1(id));
    a->setCheckable(checkable);
    connect(a, &QAction::triggered, this, [this, id] { menu_event(QString::fromLatin1(id)); });
    return a;
  };
  add("show", QStringLiteral("Открыть Quillfern"), false);
  sync_ = add("sync", QStringLiteral("Синхронизация"), true);
  sync_->setChecked(sync_enabled);
  menu_->addSeparator();
  add("quit", QStringLiteral("Выход"), false);

  icon_ = new QSystemTrayIcon(icon, this);
  icon_->setToolTip(QStringLiteral("Quillfern"));
  icon_->setContextMenu(menu_);  // opens on the right button only
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A left click (also each click of a double click) shows the window.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) icon_clicked_left();
  });
  icon_->show();
}

Tray::~Tray() { delete menu_; }

void Tray::set_sync_checked(bool on) {
  // The switch decides, not the check mark: keep the mark in step without
  // the action triggering again.
  QSignalBlocker block(sync_);
  sync_->setChecked(on);
}

void Tray::menu_event(const QString& id) {
  if (id == QLatin1String("show")) {
    if (actions_.show_main) actions_.show_main();
  } else if (id == QLatin1String("sync")) {
    if (actions_.toggle_sync) actions_.toggle_sync();
  } else if (id == QLatin1String("quit")) {
    if (actions_.quit) actions_.quit();
  }
}

void Tray::icon_clicked_left() {
  if (actions_.show_main) actions_.show_main();
}

}  // namespace qf::app::shell
