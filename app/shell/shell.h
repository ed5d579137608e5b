// The Qt desktop shell: the windowed program around the device. It owns the
// process's Qt application, the web windows that show the embedded page
// under our own scheme, each page's native bridge, the tray and the
// single-instance lock, and it implements the Shell face (app/state/shell.h)
// through which the rest of the program reaches the desktop. It holds no
// application logic: commands, switches and data come in as plain values and
// callbacks (ShellConfig), and the device is set up by run_app, the shell's
// entry and the one file here that knows app/device.
//
// Files, from the bottom up; a file includes only files below it:
// - shell_config.h: the plain values the shell is given (windows, assets,
//   commands, the page scheme); bridge_script.h: the page side of the bridge.
// - asset_scheme, page_permissions, file_drop, single_instance, tray: one
//   Qt piece each, knowing no window and no shell.
// - web_window: one window and its bridge; it asks the shell that made it
//   through WindowHost, so windows never include the shell.
// - qt_shell: QtShell, the Shell face and WindowHost; makes and keeps the
//   windows, the pet's floating windows (app/pet says which) included.
// - run_app: the entry: single instance, shell, main window, setup of the
//   device, tray, event loop, shutdown.
//
// Thread safety: everything runs on the Qt main thread, except the Shell
// members of QtShell and WindowHost::emit_to, which may be called from any
// thread and post their work to the main thread (the few that answer wait
// for it, so they must not be called from the main thread's own waits).
//
// Ownership: QtShell owns its windows (deleted with it, never before: a
// window closed by the user is only hidden); a window owns its page, bridge
// and drop relay. run_app owns the shell, the tray and the device, and stops
// the device before the shell and its windows go.
//
// Errors: the shell's operations answer the Shell face's values (false, or
// the system's text); a page's call that reaches no command is answered
// "Command <name> not found", one that its window may not make "Command
// <name> not allowed by ACL". Nothing throws across the face.
#pragma once

#include "app/shell/qt_shell.h"  // IWYU pragma: export
#include "app/shell/run_app.h"   // IWYU pragma: export
