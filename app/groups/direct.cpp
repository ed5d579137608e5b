// Direct groups: two devices derive the same group (id from their two ids,
// key from their X25519 keys) without talking to each other.
#include <algorithm>

#include "app/groups/groups.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "core/log/log.h"

namespace qf::app::groups {

TextResult<storage::Group> derive_direct_group(const storage::Config& config, std::string_view me,
                                               std::string_view device_id, UnixMillis now) {
  const std::string id = crypto::dm_id(me, device_id);

  // The device as an ordinary group lists it; the last record that carries
  // a key wins, so an old record without one cannot hide a newer one.
  const storage::Member* chosen = nullptr;
  for (const auto& group : config.groups) {
    if (group.direct) continue;
    for (const auto& member : group.members) {
      if (member.id != device_id) continue;
      if (!member.dh.empty() || chosen == nullptr || chosen->dh.empty()) chosen = &member;
    }
  }
  if (chosen == nullptr) return Unexpected{std::string(kNotInYourGroups)};

  auto peer_public = crypto::hex_decode_key(chosen->dh);
  if (!peer_public) return Unexpected{old_version_error(chosen->name)};

  auto secret_bytes = crypto::base64_decode(config.dh_secret);
  if (!secret_bytes || secret_bytes->size() != crypto::Key32{}.size()) {
    if (secret_bytes) crypto::wipe(secret_bytes->data(), secret_bytes->size());
    return Unexpected{std::string(kNoDeviceKey)};
  }
  crypto::Key32 secret;
  std::copy(secret_bytes->begin(), secret_bytes->end(), secret.begin());
  crypto::wipe(secret_bytes->data(), secret_bytes->size());
  auto key = crypto::derive_direct_key(secret, *peer_public, id);
  crypto::wipe(secret);
  if (!key) return Unexpected{std::string(kBadKey)};

  storage::Group group;
  group.id = id;
  group.name = chosen->name;
  group.key = crypto::base64_encode(*key);
  crypto::wipe(*key);
  group.members = {*chosen};
  group.created_at = now;
  group.clipboard = false;
  group.agents = false;
  group.direct = true;
  group.hidden = false;
  group.assistant = false;
  return group;
}

TextResult<storage::Group> open_direct_group(AppHandle app, std::string_view device_id, bool unhide) {
  AppState& state = app.state;
  const std::string id = crypto::dm_id(state.me.id, device_id);
  storage::Group result;
  bool created = false;
  {
    // Held over the whole check-and-create, so two calls for one device
    // create the group once.
    auto config = state.config.lock();
    if (storage::Group* found = storage::find_group(*config, id)) {
      if (!(unhide && found->hidden)) return *found;
      found->hidden = false;
      config.save();
      result = *found;
    } else {
      auto derived = derive_direct_group(*config, state.me.id, device_id, state.clock());
      if (!derived) return derived;
      config->groups.push_back(*derived);
      config.save();
      result = std::move(*derived);
      created = true;
    }
  }
  if (created) log::get("groups").info("personal chat with {} created", result.name);
  emit_state_changed(app.shell);
  return result;
}

}  // namespace qf::app::groups
