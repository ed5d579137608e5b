// The installed custom notification sound, shared by the whole process.
//
// Setup records the file found in the "sounds" folder at start; installing a
// new sound replaces it; playback of the name "custom" reads it. It is never
// persisted and nothing clears it while the process runs.
//
// Thread safety: both functions may be called from any thread; the slot has
// its own lock, held only to copy or replace the path (never together with
// the configuration lock).
#pragma once

#include <filesystem>
#include <optional>

namespace qf::storage {

std::optional<std::filesystem::path> custom_sound_path();
void set_custom_sound_path(std::optional<std::filesystem::path> path);

}  // namespace qf::storage
