/*
 * Takes over drags of local files by filtering the events of the window and its direct child
 * widgets. An enter with files sets a flag, and moves, leaves and drops are consumed and announced
 * only while it is set; the rest pass on to the widget. Each announced step has its position
 * converted to window pixels and is sent out as JSON.
 */
#include "app/shell/file_drop.h"

#include <QChildEvent>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include "core/json/json.h"

namespace qf::app::shell {

// Web links and other remote URLs are skipped, so a mixed drag yields just its files and a drag of
// links alone yields an empty list.
std::vector<std::string> dropped_paths(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (!url.isLocalFile()) continue;
    QString path = url.toLocalFile();
    if (!path.isEmpty()) paths.push_back(path.toStdString());
  }
  return paths;
}

std::string drag_drop_payload(std::string_view type, const std::vector<std::string>& paths, QPoint position) {
  json::Value v = json::Value::object();
  v.add("type", json::Value::string(std::string(type)));
  if (type == "enter" || type == "drop") {
    json::Value list = json::Value::array();
    for (const auto& p : paths) list.push(json::Value::string(p));
    v.add("paths", std::move(list));
  }
  if (type != "leave") {
    json::Value at = json::Value::object();
    at.add("x", json::Value::i64(position.x()));
    at.add("y", json::Value::i64(position.y()));
    v.add("position", std::move(at));
  }
  return json::to_compact(v);
}

FileDropRelay::FileDropRelay(QWidget* window, Announce announce)
    : QObject(window), window_(window), announce_(std::move(announce)) {
  // Qt delivers drag events only to widgets that accept drops.
  window_->setAcceptDrops(true);
  window_->installEventFilter(this);
  // Covers the children that exist already; later ones are caught by ChildAdded.
  for (QObject* child : window_->children()) {
    if (child->isWidgetType()) child->installEventFilter(this);
  }
}

void FileDropRelay::announce(std::string_view type, const std::vector<std::string>& paths, QObject* from, QPointF at) {
  QPoint in_window = at.toPoint();
  if (auto* widget = qobject_cast<QWidget*>(from); widget && widget != window_) {
    in_window = widget->mapTo(window_, in_window);
  }
  // Qt positions are logical. For a child placed at (0, 30), its point (10, 20) is (10, 50) in the
  // window and, at a ratio of 1.5, (15, 75) in the payload.
  const qreal ratio = window_->devicePixelRatioF();
  QPoint physical(static_cast<int>(in_window.x() * ratio), static_cast<int>(in_window.y() * ratio));
  announce_(drag_drop_payload(type, paths, physical));
}

// Returning true keeps the event from the watched widget; false lets it through.
bool FileDropRelay::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded: {
      // The engine puts the widget that receives input inside the view once
      // a page is shown; drags land there.
      QObject* child = static_cast<QChildEvent*>(event)->child();
      if (watched == window_ && child->isWidgetType()) child->installEventFilter(this);
      return false;
    }
    case QEvent::DragEnter: {
      auto* e = static_cast<QDragEnterEvent*>(event);
      auto paths = dropped_paths(e->mimeData());
      // Set afresh on each enter, so a drag without files also clears what an earlier one left.
      active_ = !paths.empty();
      if (!active_) return false;
      e->setDropAction(Qt::CopyAction);
      e->accept();
      announce("enter", paths, watched, e->position());
      return true;
    }
    case QEvent::DragMove: {
      if (!active_) return false;
      auto* e = static_cast<QDragMoveEvent*>(event);
      e->setDropAction(Qt::CopyAction);
      e->accept();
      announce("over", {}, watched, e->position());
      return true;
    }
    case QEvent::DragLeave: {
      if (!active_) return false;
      active_ = false;
      // The empty position is a filler: a leave payload has none.
      announce("leave", {}, watched, {});
      return true;
    }
    case QEvent::Drop: {
      if (!active_) return false;
      active_ = false;
      auto* e = static_cast<QDropEvent*>(event);
      e->setDropAction(Qt::CopyAction);
      e->accept();
      // The paths are read again from the drop itself, since those of the enter are not kept.
      announce("drop", dropped_paths(e->mimeData()), watched, e->position());
      return true;
    }
    default:
      return false;
  }
}

}  // namespace qf::app::shell
