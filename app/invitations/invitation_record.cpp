// The invitation record: the group and the inviting device, as JSON.
#include "app/invitations/invitations.h"
#include "app/storage/record_json.h"

namespace qf::app::invitations {
namespace {

// Describes an invitation's JSON once, on first use, and both writes and reads through that
// description, so the two directions cannot drift apart. It also builds the member entry for the
// inviting device.
const json::Record<Invitation>& invitation_record() {
  static const json::Record<Invitation> r("Invitation", {
      json::field<&Invitation::group>("group", storage::group_record().codec()),
      json::field<&Invitation::inviter>("inviter", storage::member_record().codec()),
  });
  return r;
}

}  // namespace

std::string serialize_invitation(const Invitation& invitation) { return invitation_record().to_compact(invitation); }

Result<Invitation, std::string> deserialize_invitation(std::string_view bytes) {
  auto parsed = invitation_record().parse(bytes);
  if (!parsed) return parsed.error().display();
  return std::move(*parsed);
}

storage::Member inviter_member(AppState& state, const std::vector<std::string>& local_ips) {
  storage::Member member;
  member.id = state.me.id;
  member.name = state.me.name;
  member.platform = state.me.platform;
  member.dh = state.me.dh;
  // Loaded once, so one member's addresses share a port even if it changes meanwhile. Their order
  // follows local_ips, and an empty list leaves addrs empty.
  const std::string port = std::to_string(state.listen_port.load());
  for (const auto& ip : local_ips) member.addrs.push_back(ip + ":" + port);
  return member;
}

}  // namespace qf::app::invitations
