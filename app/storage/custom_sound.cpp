/*
 * Keeps one optional path for the whole process in a function-local static, which the getter
 * copies out and the setter replaces under the same mutex.
 */
#include "app/storage/custom_sound.h"

#include <mutex>

namespace qf::storage {
namespace {

struct Slot {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

std::optional<std::filesystem::path> custom_sound_path() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.path;
}

void set_custom_sound_path(std::optional<std::filesystem::path> path) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.path = std::move(path);
}

}  // namespace qf::storage
