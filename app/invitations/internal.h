// Helpers shared by the files of app/invitations (internal).
#pragma once

#include <string_view>

#include "app/invitations/invitations.h"
#include "app/invitations/tables.h"

namespace qf::app::invitations {

// Announce the relay meeting room of a code: queued on the relay
// connection, dropped silently when there is none.
void post_room_open(AppHandle app, std::string_view code);
void post_room_close(AppHandle app, std::string_view code);

// close_invite and count_wrong_invite_code for one particular invitation:
// nothing is closed or counted when another invitation (or none) is open by
// then, so a late exchange of an older invitation never affects a newer one.
// count_wrong_code_for still emits "state-changed".
void close_invite_if(AppHandle app, const InviteId& invite);
void count_wrong_code_for(AppHandle app, const InviteId& invite);

// Equal length and bytes, in time independent of where they differ.
bool same_text(std::string_view a, std::string_view b);

proto::Frame ack_frame(bool ok, std::optional<std::string> error = std::nullopt);
inline proto::Frame refusal(std::string_view text) { return ack_frame(false, std::string(text)); }

}  // namespace qf::app::invitations
