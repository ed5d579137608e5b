// The Qt desktop shell: web windows serving the embedded page under our own
// scheme, the native bridge of each page, and the Shell face for the core.
//
// Everything here lives on the Qt main thread. The Shell members may be
// called from any thread; they post their work to the main thread.
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>
#include <memory>
#include <string>

#include "app/shell/shell_config.h"
#include "app/shell/web_window.h"
#include "app/state/shell.h"

class QWebEngineProfile;

namespace qf::app::shell {

// Must run before the QApplication exists.
void register_page_scheme();

// Whether the desktop names an application for the file at `path`: asks its
// MIME table (`query_program`, xdg-mime's "query default") for the file's
// type, then for the types it derives from, within one deadline for all.
// The system opener starts whatever the desktop finds and so reports
// success even when nothing will show the file; this is asked first.
// Answers false only when the table answered and named no application;
// when it cannot be asked (missing, failed, too slow) the answer is true,
// so the opener still gets its chance. Blocks for up to `deadline`; any
// thread.
bool desktop_has_handler(const std::string& path, const std::string& query_program = "xdg-mime",
                         std::chrono::milliseconds deadline = std::chrono::seconds(5));

class AssetSchemeHandler;
class Tray;

class QtShell final : public QObject, public Shell, public WindowHost {
  Q_OBJECT
 public:
  // `profile` keeps the pages' local storage; null uses a private in-memory
  // profile (tests).
  QtShell(ShellConfig config, QWebEngineProfile* profile);
  ~QtShell() override;

  // Creates a window and loads its page. Main thread only.
  WebWindow* create_window(const WindowSpec& spec);
  WebWindow* window(std::string_view label) const;
  const ShellConfig& config() const override { return config_; }

  // Shell
  void emit(std::string_view event, std::string payload_json) override;
  std::optional<std::string> emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  void run_on_main(std::function<void()> task) override;
  bool open_with_system(std::string_view target) override;
  // Opens through QDesktopServices (the desktop's default application),
  // once desktop_has_handler has found one. May wait on the desktop's MIME
  // table for seconds: not for the window thread.
  std::optional<std::string> open_path(const std::string& path) override;
  // Asks the file manager over D-Bus (org.freedesktop.FileManager1
  // ShowItems); when it does not answer well, opens the parent folder.
  std::optional<std::string> reveal_path(const std::string& path) override;
  void exit(int code) override;
  // Ends the event loop and marks the end as a restart: run_app reports it
  // once everything is released, and the entry starts the program afresh.
  void restart() override;
  bool restart_requested() const { return restart_requested_.load(); }
  void set_tray_sync_mark(bool on) override;
  void apply_pet_switch(bool enabled) override;
  // Brings the pet's windows in line with the switch at once: makes and
  // shows them (new ones let clicks through), or hides them; never closes
  // them. Main thread only; apply_pet_switch posts this.
  void show_pet_windows(bool enabled);

  // The tray whose check mark follows the synchronisation switch; null
  // until it is built. Main thread only.
  void set_tray(Tray* tray) { tray_ = tray; }

  // Un-minimise, show and bring to the front; each step's failure ignored.
  void show_main_window() override;

  // The deep links the program was opened with (the latest hand-over wins).
  std::vector<std::string> current_deep_links() const override;
  // A later start of the program handed over its arguments: exactly one
  // argument after the program path that is an absolute link of our scheme
  // becomes the current deep link and is announced to the pages as
  // "deep-link://new-url"; in every case the main window comes to the front.
  void on_second_instance(const std::vector<std::string>& args);
  // The link of the first start's own command line, if it is one of ours.
  void set_start_link(const std::vector<std::string>& args);

 private:
  void deliver(const std::string& label, const std::string& event, const std::string& payload);
  template <class F>
  auto on_main_sync(F&& f) -> decltype(f());

  bool our_link(const std::string& text) const;

  ShellConfig config_;
  mutable std::mutex links_mu_;
  std::vector<std::string> links_;
  QWebEngineProfile* profile_;
  std::unique_ptr<AssetSchemeHandler> scheme_;
  std::map<std::string, QPointer<WebWindow>, std::less<>> windows_;
  Tray* tray_ = nullptr;
  std::atomic<bool> restart_requested_{false};
};

}  // namespace qf::app::shell
