/*
 * Maps the clipboard formats to their system names and gives backends the retry loop, built on
 * their own try_open() and on a pause() they may override.
 */
#include "app/clipboard/backend.h"

#include <thread>

namespace qf::app::clipboard {

std::string_view format_name(ClipFormat format) {
  switch (format) {
    case ClipFormat::kFileList: return "CF_HDROP";
    case ClipFormat::kText: return "CF_UNICODETEXT";
    case ClipFormat::kPng: return "PNG";
    case ClipFormat::kDibV5: return "CF_DIBV5";
    case ClipFormat::kPreferredDropEffect: return "Preferred DropEffect";
    case ClipFormat::kExcludeFromMonitor: return "ExcludeClipboardContentFromMonitorProcessing";
    case ClipFormat::kViewerIgnore: return "Clipboard Viewer Ignore";
    case ClipFormat::kCanIncludeInHistory: return "CanIncludeInClipboardHistory";
    case ClipFormat::kCanUploadToCloud: return "CanUploadToCloudClipboard";
  }
  return "?";
}

bool ClipboardBackend::open(int attempts, std::chrono::milliseconds wait, bool wait_after_last) {
  for (int i = 1; i <= attempts; ++i) {
    if (try_open()) return true;
    // With three attempts that fail, this waits twice by default and three times with
    // `wait_after_last`; zero attempts return false without touching the clipboard.
    if (i < attempts || wait_after_last) pause(wait);
  }
  return false;
}

// Blocks the calling thread, serving nothing meanwhile.
void ClipboardBackend::pause(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

}  // namespace qf::app::clipboard
