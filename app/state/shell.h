// Shell: the only way the application core reaches the desktop.
//
// The core raises interface events, asks for window operations, dialogs and
// the system opener, and ends or restarts the process through this face. The
// Qt shell implements it for the product; a headless implementation that
// records everything serves tests and the device harness. No Qt type crosses
// this face.
//
// Thread safety: every member may be called from any thread. Implementations
// marshal window work to their main thread themselves; emit() never waits on
// a window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qf::app {

// Hands a local file to the desktop: open it with its default application,
// or show it selected in the file manager. Never runs the file itself nor
// passes it through a command line. Each answers nothing on success or the
// system's error text.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::optional<std::string> open_path(const std::string& path) = 0;
  virtual std::optional<std::string> reveal_path(const std::string& path) = 0;
};

class Shell : public Opener {
 public:
  ~Shell() override = default;

  // Sends an interface event with a JSON payload (already encoded, e.g.
  // "null") to every window. Delivery failures are dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // The same for the one window with this label, if it exists. Answers the
  // event system's error text when the event could not be handed on, none
  // otherwise (callers that do not care ignore it).
  virtual std::optional<std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string payload_json) = 0;

  // Window operations by label ("main", "pet", "petfloor"). Each answers
  // false when no such window exists.
  virtual bool has_window(std::string_view label) = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  // Brings the window "main" forward: restored when minimised, shown and
  // given the keyboard focus, in that order; nothing when there is none.
  virtual void show_main_window() { show_window("main"); }

  // Runs `task` on the shell's main thread (where synchronous commands and
  // window calls belong) and returns at once.
  virtual void run_on_main(std::function<void()> task) = 0;

  // Opens a file, folder or web address with the system's handler.
  virtual bool open_with_system(std::string_view target) = 0;

  // Sets the check mark of the tray's synchronisation item; nothing when
  // there is no tray (yet).
  virtual void set_tray_sync_mark(bool /*on*/) {}
  // Brings the pet windows in line with the switch: built and shown when
  // on, hidden (never closed) when off. Nothing on a shell without them.
  virtual void apply_pet_switch(bool /*enabled*/) {}

  // Ends the event loop and the process with `code`.
  virtual void exit(int code) = 0;
  // Starts a fresh copy of the program, then ends this one.
  virtual void restart() = 0;
};

}  // namespace qf::app
