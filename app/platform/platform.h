// The platform layer: every place where the program meets the operating
// system and the desktop, so that porting to another desktop touches this
// folder and nothing else. It stands on the lowest floor beside image and
// manifest: it includes only core/, and every feature may use it.
//
// Pieces (each header says more):
// - paths.h: the data folder, the computer's name, the last component of a
//   path a page names.
// - private_dir.h: folders of this user alone inside the shared temporary
//   folder; fd.h: an owned file descriptor.
// - process.h: the one way to start another program (argument vector, no
//   shell, pipes drained together, a deadline that kills the group) and
//   the program's restart in place, with restart.h for what a new run takes
//   from the one before (the descriptors it was started with, nothing else);
//   powershell.h: scripts for the firewall checks, values Base64-encoded.
// - desktop_entry.h: the desktop entry and the default handler of our link
//   scheme.
// - pulse_output.h: a stream of samples to the desktop sound server.
// - shared_library.h: a system library opened at its first use instead of
//   at start.
// - x11_selection.h: the clipboard of an X11 desktop in the selection
//   protocol's terms (named targets and their bytes), with x11_formats.h
//   for the desktop's target names and conversions.
//
// Features keep the small interfaces they run on and adapt this layer to
// them, since a layer below cannot include them: the clipboard's backend
// interface is app/clipboard/backend.h, which app/clipboard/x11_backend.h
// implements over X11Selection; sounds' AudioSink is implemented over
// PulseOutput in app/sounds/pulse_sink.cpp. The types here are this
// layer's own (target names, sample streams), never a feature's.
//
// Thread safety: stated per header. Stateless helpers may run on any
// thread; an X11Selection or a PulseOutput belongs to the one thread that
// uses it (the clipboard thread, the sound player).
//
// Ownership: nothing here is a process-wide singleton; each device makes
// its own connections and streams and passes them in. The process state is
// Xlib's error handler, which the X11 selection installs once and shares
// among its connections (Xlib allows one per process), and the sound
// server's client library, loaded at the first stream and unchanged after.
//
// Errors: expected failures are values (Result, nullptr, false), as each
// header says; nothing throws across this layer's faces.
#pragma once

#include "app/platform/desktop_entry.h"  // IWYU pragma: export
#include "app/platform/fd.h"             // IWYU pragma: export
#include "app/platform/paths.h"          // IWYU pragma: export
#include "app/platform/powershell.h"     // IWYU pragma: export
#include "app/platform/private_dir.h"    // IWYU pragma: export
#include "app/platform/process.h"        // IWYU pragma: export
#include "app/platform/pulse_output.h"   // IWYU pragma: export
#include "app/platform/x11_formats.h"    // IWYU pragma: export
#include "app/platform/x11_selection.h"  // IWYU pragma: export
