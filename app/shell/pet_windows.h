// The desktop pet's two windows: "pet", where the pet walks, and "petfloor",
// a strip along the bottom of the screen. Both float above everything,
// without frame or taskbar entry, and let clicks through until their pages
// decide otherwise.
#pragma once

#include "app/shell/shell_config.h"

namespace qf::app::shell {

class QtShell;

WindowSpec pet_window_spec();
WindowSpec floor_window_spec();

// Brings the two windows in line with the switch: makes and shows them (new
// ones ignore the mouse), or hides them. Never closes them. Main thread.
void create_pet_windows(QtShell& shell, bool enabled);

}  // namespace qf::app::shell
