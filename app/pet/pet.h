// The desktop pet's native side. The pet itself (its figure, moods and
// walks, what it says about a new message) is the page's; the native side
// keeps the switch that shows or hides it and says which windows it lives
// in. Pet events (news for the pet to show) travel as notices
// (app/state/notices.h) like every other one-way news to the pages.
//
// The two windows are "pet", where the pet walks, and "petfloor", a strip
// along the bottom of the screen. The shell makes them as floating windows:
// without frame or taskbar entry, transparent, above everything, never
// taking the focus, and letting clicks through until their pages decide
// otherwise. Turning the pet off hides them; they are never closed.
//
// The interface commands' bodies are declared in pet_commands.h.
//
// Thread safety: callable from any thread; the configuration lock is held
// only while the switch is stored (the file is written after it is
// released), never while the shell is asked to change a window.
// Errors: none; a failed save of "config.json" is logged by the store and
// the new value stays in memory.
#pragma once

#include <span>
#include <string_view>

#include "app/state/app_state.h"
#include "app/state/shell.h"

namespace qf::app::pet {

// One of the pet's windows: its label, the page it shows (fragment
// included), its title and its size in logical pixels.
struct PetWindow {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width;
  int height;
};

// The pet's windows, "pet" first.
std::span<const PetWindow> pet_windows();

// Stores the pet switch, saves "config.json", then has the shell show or
// hide the pet windows (Shell::apply_pet_switch). Emits nothing: the page
// that changed it knows.
void apply_pet_enabled(AppState& state, Shell& shell, bool enabled);

}  // namespace qf::app::pet
