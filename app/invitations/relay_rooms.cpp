// The relay meeting rooms of invitation codes.
#include "app/invitations/internal.h"
#include "app/transport/relay_road.h"
#include "core/crypto/derived_ids.h"

namespace qf::app::invitations {

// Asks the relay to open or close the room whose id is derived from an invitation code; the same
// code gives the same id. Without a relay, nothing happens.
void post_room_open(AppHandle app, std::string_view code) {
  if (app.net.relay == nullptr) return;
  app.net.relay->post(msg::RelayPairOpen{crypto::pair_room_id(code)});
}

void post_room_close(AppHandle app, std::string_view code) {
  if (app.net.relay == nullptr) return;
  app.net.relay->post(msg::RelayPairClose{crypto::pair_room_id(code)});
}

}  // namespace qf::app::invitations
