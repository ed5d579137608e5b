// Files dragged from the desktop onto a window reach its page as paths.
//
// The web engine would hand a page only file objects without their place on
// disk; the chat screen needs the paths, so drags that carry local files are
// taken before the engine sees them and announced to the page of that window
// as "qf://drag-drop" events:
//   {"type":"enter","paths":[...],"position":{"x":..,"y":..}}
//   {"type":"over","position":{...}}
//   {"type":"drop","paths":[...],"position":{...}}
//   {"type":"leave"}
// Positions are physical pixels from the window's top-left corner. Drags
// without local files (text or a link dragged inside the page) are left to
// the engine. Main thread only.
#pragma once

#include <QObject>
#include <QPoint>

#include <functional>
#include <string>
#include <vector>

class QMimeData;
class QWidget;

namespace qf::app::shell {

inline constexpr char kDragDropEvent[] = "qf://drag-drop";

// The local files a drag carries, in its order; empty when it carries none.
std::vector<std::string> dropped_paths(const QMimeData* mime);

// The event payload of one drag step; `paths` is written only for enter and
// drop, the position for every step but leave.
std::string drag_drop_payload(std::string_view type, const std::vector<std::string>& paths, QPoint position);

// Watches `window` and the widgets the engine puts inside it, and hands
// each step's payload to `announce`, which sends it as kDragDropEvent to the
// page of that window. Lives as long as the window (its child).
class FileDropRelay final : public QObject {
 public:
  using Announce = std::function<void(std::string payload)>;
  FileDropRelay(QWidget* window, Announce announce);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void announce(std::string_view type, const std::vector<std::string>& paths, QObject* from, QPointF at);

  QWidget* window_;
  Announce announce_;
  // True from the enter of a drag with files until its drop or leave.
  bool active_ = false;
};

}  // namespace qf::app::shell
