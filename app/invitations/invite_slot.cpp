// The invitation slot: this device's single open invitation and its relay
// meeting room.
#include <string>

#include "app/invitations/invitations.h"
#include "app/invitations/internal.h"
#include "core/crypto/pairing.h"
#include "core/log/log.h"

namespace qf::app::invitations {

// Keeps at most one invitation in a locked optional; reading, expiring, counting and closing each
// happen within one lock section. Opening checks the group under the configuration lock, releases
// it, then swaps the new invitation in. No timer runs: expiry takes effect when current_invite
// reads the slot. The counting functions emit the state change after unlocking, while the closing
// ones leave that to their caller.
TextResult<PendingInvite> open_invite(AppHandle app, std::string_view group_id) {
  {
    auto config = app.state.config.lock();
    if (storage::find_group(*config, group_id) == nullptr) return std::string(kGroupNotFound);
  }
  PendingInvite invite;
  invite.group_id = std::string(group_id);
  invite.code = crypto::generate_pair_code();
  invite.expires_at = app.state.clock() + kInviteLifetimeMs;
  std::optional<PendingInvite> replaced;
  {
    auto slot = invite_slot(app.state).lock();
    replaced = std::exchange(*slot, invite);
  }
  // The old room is closed first, so if both codes happen to be equal, the last message posted is
  // still the open.
  if (replaced) post_room_close(app, replaced->code);
  post_room_open(app, invite.code);
  emit_state_changed(app.shell);
  return invite;
}

std::optional<PendingInvite> current_invite(AppState& state) {
  const UnixMillis now = state.clock();
  auto slot = invite_slot(state).lock();
  if (!*slot) return std::nullopt;
  // Strict comparison: opened at 1'000'000, an invitation expires at 1'300'000, so it is returned
  // at 1'299'999 and dropped at 1'300'000. The caller gets a copy, which may be outdated once the
  // lock is released.
  if ((*slot)->expires_at > now) return **slot;
  slot->reset();
  return std::nullopt;
}

namespace {

// One wrong code against the invitation in the locked slot; the fifth
// closes it. Posting only queues the message, so it may happen under the
// lock, which keeps the close paired with exactly this invitation.
void count_locked(AppHandle app, std::optional<PendingInvite>& slot) {
  // The slot must hold an invitation here; callers check that under the same lock. With four
  // already counted, this makes 5, which is not below the limit, so the invitation closes.
  slot->wrong_codes += 1;
  if (slot->wrong_codes < kMaxWrongCodes) return;
  log::get("groups").warn("too many wrong codes — invite closed");
  // Must precede the reset, because the code is read from the slot.
  post_room_close(app, slot->code);
  slot.reset();
}

}  // namespace

void count_wrong_invite_code(AppHandle app) {
  {
    auto slot = invite_slot(app.state).lock();
    if (*slot) count_locked(app, *slot);
  }
  emit_state_changed(app.shell);
}

void close_invite(AppHandle app) {
  auto slot = invite_slot(app.state).lock();
  if (!*slot) return;
  post_room_close(app, (*slot)->code);
  slot->reset();
}

void write_invite_code(json::Writer& writer, const PendingInvite& invite) {
  // The count of wrong codes stays inside this device.
  static const json::Record<PendingInvite> record("PendingInvite", {
      json::field<&PendingInvite::group_id>("group_id"),
      json::field<&PendingInvite::code>("code"),
      json::field<&PendingInvite::expires_at>("expires_at"),
  });
  record.write(writer, invite);
}

void close_invite_if(AppHandle app, const InviteId& id) {
  auto slot = invite_slot(app.state).lock();
  // Comparing and resetting under one lock leaves no gap in which a newer invitation could take
  // the slot.
  if (!*slot || invite_id(**slot) != id) return;
  post_room_close(app, (*slot)->code);
  slot->reset();
}

void count_wrong_code_for(AppHandle app, const InviteId& id) {
  {
    auto slot = invite_slot(app.state).lock();
    if (*slot && invite_id(**slot) == id) count_locked(app, *slot);
  }
  emit_state_changed(app.shell);
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences accumulate without an early exit: "123456" against "123457" leaves diff at 1. Two
  // empty texts count as equal.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

proto::Frame ack_frame(bool ok, std::optional<std::string> error) {
  return proto::Frame{msg::Ack{ok, std::move(error)}, {}};
}

std::string serialize_invite_code(const PendingInvite& invite) {
  std::string out;
  json::Writer writer(out);
  write_invite_code(writer, invite);
  return out;
}

}  // namespace qf::app::invitations
