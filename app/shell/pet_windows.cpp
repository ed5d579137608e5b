/*
 * Shows or hides two small floating windows. Enabling creates each one the first time and
 * afterwards finds it again by label and shows it; disabling only hides them.
 */
#include "app/shell/pet_windows.h"

#include <QWindow>

#include "app/shell/qt_shell.h"
#include "app/shell/web_window.h"
#include "core/log/log.h"

namespace qf::app::shell {
namespace {

WindowSpec floating(std::string label, std::string page, std::string title, int w, int h) {
  WindowSpec s;
  s.label = std::move(label);
  s.url_path = std::move(page);
  s.title = std::move(title);
  s.width = w;
  s.height = h;
  s.decorations = false;
  s.transparent = true;
  s.always_on_top = true;
  s.skip_taskbar = true;
  s.activate = false;
  return s;
}

// A window that already exists is just shown, which leaves its current click handling alone.
void bring_up(QtShell& shell, const WindowSpec& spec, const char* what) {
  if (WebWindow* w = shell.window(spec.label)) {
    w->show();
    return;
  }
  WebWindow* w = shell.create_window(spec);
  if (!w) {
    qf::log::get("pet").warn("cannot create {} window: {}", what, "the window could not be made");
    return;
  }
  // A new window lets clicks through until its page says otherwise.
  w->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  // The attribute above works only within Qt; this flag asks the window system to pass input to
  // what lies beneath. The handle is null until the native window exists.
  if (QWindow* handle = w->windowHandle()) handle->setFlag(Qt::WindowTransparentForInput, true);
}

}  // namespace

WindowSpec pet_window_spec() { return floating("pet", "index.html#pet", "Quillfern pet", 260, 250); }
WindowSpec floor_window_spec() { return floating("petfloor", "index.html#floor", "Quillfern floor", 400, 90); }

void create_pet_windows(QtShell& shell, bool enabled) {
  if (enabled) {
    bring_up(shell, pet_window_spec(), "pet");
    bring_up(shell, floor_window_spec(), "floor");
    return;
  }
  // These labels must match the ones in the two specs above, or the windows would stay visible.
  if (WebWindow* w = shell.window("pet")) w->hide();
  if (WebWindow* w = shell.window("petfloor")) w->hide();
}

}  // namespace qf::app::shell
