// The clipboard module: one thread owns the system clipboard for the whole
// process. It notices what the user copies on this device (checking the
// clipboard's sequence number every 250 ms), skips content its owner marked
// private, records each new copy in the history and, with synchronisation
// on, hands it to the groups; everything else that reads or writes the
// clipboard asks this thread over its request channel and waits at most
// 20 s for the answer.
//
// Pieces:
// - content.h: ClipContent (text, picture, file list) and its content id.
// - backend.h: the platform primitives the logic runs on; x11_backend.h is
//   the product's, the platform layer's X11 selection adapted to them;
//   memory_backend.h is the in-memory clipboard for tests.
// - reader.h / writer.h: reading in the order file list, text, "PNG",
//   bitmap; writing with bounded retries and the library's error texts; the
//   file-list write and its report.
// - clip_frame.h: a new copy as the groups send it, with the limits on file
//   lists and the notices when they are passed.
// - channel.h: the request channel, clipboard_write and clipboard_read.
// - watcher.h: the thread, its loop and its bookkeeping of what it has seen;
//   ClipboardHost is what it needs from the rest of the program.
//
// Thread safety: only the clipboard thread touches the backend, the reader,
// the writer and the watcher; clipboard_write/clipboard_read and the senders
// may be used from any thread that may block for 20 s (never the window
// thread or an asynchronous worker). FileCopyReport is locked.
//
// Errors: reads and writes answer Result values whose error detail is the
// exact text the requester passes on (some travel to other devices inside
// acknowledgements). Nothing here throws across the face.
#pragma once

#include "app/clipboard/backend.h"      // IWYU pragma: export
#include "app/clipboard/channel.h"      // IWYU pragma: export
#include "app/clipboard/clip_frame.h"   // IWYU pragma: export
#include "app/clipboard/content.h"      // IWYU pragma: export
#include "app/clipboard/reader.h"       // IWYU pragma: export
#include "app/clipboard/watcher.h"      // IWYU pragma: export
#include "app/clipboard/writer.h"       // IWYU pragma: export
