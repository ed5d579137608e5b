// The steps of opening an envelope that both ways of opening share (internal
// to the group layer): whole, once it has arrived (handle_sealed), and
// piece by piece while it arrives on a direct connection
// (streamed_envelope.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/groups/groups.h"
#include "app/transport/inbox.h"

namespace qf::app::groups {

// The group an envelope names, with its key.
struct EnvelopeGroup {
  storage::Group group;
  crypto::Key32 key{};
  // The pair's direct group, derived but not yet stored: kept only once
  // the envelope has opened under the key derived for the pair and its
  // sender checked out (hand_on).
  bool direct_pending = false;
};

// The checks before anything is opened: the group (or this pair's direct
// group), a usable key, another sender than this device. The error is the
// refusal's text.
TextResult<EnvelopeGroup> envelope_group(AppState& state, std::string_view group_id, std::string_view from);

// After the envelope opened and its inner frame checked out: the sender
// check (what it proves is said where hand_on is defined, dispatch.cpp), the
// direct group kept, the member recorded, the inner message handed to the
// inbox by the envelope way (with `placed`, where its module placed the
// payload while it arrived), and the answer (sealed unless an
// acknowledgement). With the direct connection the envelope came on, the
// inner handler may answer on it itself: then nothing more is answered.
asio::awaitable<transport::Answer> hand_on(AppHandle app, EnvelopeGroup envelope, std::string from,
                                           std::optional<SocketAddr> peer_addr, proto::Frame inner,
                                           std::unique_ptr<transport::PlacedPayload> placed,
                                           transport::PeerConnection* connection);

// Opens a large envelope on a direct connection while it arrives (the inbox
// streams it from kLargeSealBytes): the answer handle_sealed would give to
// the same bytes.
asio::awaitable<transport::Answer> take_arriving_envelope(AppHandle app, transport::StreamedDelivery d);

// Opens a whole envelope (directly or through the relay) and answers it.
asio::awaitable<transport::Answer> take_sealed(AppHandle app, transport::Delivery d);

}  // namespace qf::app::groups
