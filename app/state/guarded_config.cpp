#include "app/state/guarded_config.h"

#include <utility>

namespace qf::app {

GuardedConfig::GuardedConfig(storage::Config value, std::filesystem::path data_dir, storage::ConfigWriter writer,
                             storage::SaveRetry retry)
    : value_(std::move(value)), saver_(std::move(data_dir), std::move(writer), retry) {}

storage::Config GuardedConfig::snapshot() {
  std::lock_guard guard(mu_);
  return value_;
}

bool GuardedConfig::Locked::unlock_and_save() {
  save_ = true;
  return release();
}

bool GuardedConfig::Locked::release() {
  if (!lock_.owns_lock()) return true;
  if (!save_ && !soon_) {
    lock_.unlock();
    return true;
  }
  const bool now = save_;
  save_ = false;
  soon_ = false;
  // Numbered and copied under the lock, so the number says which of two
  // copies holds the later change.
  const std::uint64_t version = ++owner_->version_;
  const storage::Config copy = owner_->value_;
  lock_.unlock();
  if (!now) {
    owner_->saver_.write_soon(version, copy);
    return true;
  }
  return owner_->saver_.write(version, copy);
}

}  // namespace qf::app
