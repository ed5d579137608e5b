// The start of a device's shared state in tests.
#pragma once

#include <filesystem>

#include "app/state/app_state.h"

namespace qf::test {

// The device of single-device tests.
msg::DeviceInfo laptop();

// `me`, the data folder (whose history the clip-sharing store reads at its
// first use), and settings that name the device; everything else as a new
// device has it.
app::AppStateInit state_init(const std::filesystem::path& data_dir, msg::DeviceInfo me = laptop());

}  // namespace qf::test
