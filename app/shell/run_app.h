// The windowed program: logger, single instance, application context, the
// web-view shell with its main window and tray, and the setup that prepares
// the data and starts the services. Runs the Qt event loop until the user
// quits or the program asks for its restart.
#pragma once

namespace qf::app::shell {

// How the windowed program ended: the process's exit code, and whether a
// fresh run was asked for (renaming the device). When it returns, the
// device is stopped (its ports closed), the windows are gone and the
// single-instance lock is released, so a new run can take them all.
struct AppEnd {
  int code = 0;
  bool restart = false;
};

AppEnd run_app(int argc, char** argv);

// The largest width and height of the main window on a monitor of W × H
// physical pixels at scale S: width min(max(520·S, W/4), W), height H.
struct MaxSize {
  unsigned width;
  unsigned height;
};
MaxSize main_window_max_size(unsigned monitor_width, unsigned monitor_height, double scale);

}  // namespace qf::app::shell
