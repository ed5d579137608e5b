// What arrives through the relay from other devices: the dispatch of each
// delivered message to the module that answers it, and the hooks the relay
// connection runs with in the product.
//
// Through the relay only a few kinds are taken: sealed group messages,
// contact messages between nick accounts, and the two halves of a join by
// invitation code and of linking a device to the nick. Every kind that names its
// sender must name the device the relay names, byte for byte; the relay
// reports the sender's logged-in id, so that is the id to trust. Everything
// else, a bare account_share included, is refused with "only encrypted group
// messages via relay".
//
// Thread safety: one dispatch runs per delivery, several at once; each
// module takes its own locks.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/relay/relay.h"
#include "app/runtime/runtime.h"
#include "core/crypto/bytes.h"
#include "core/protocol/frame.h"

namespace qf::app {

// The answer to one message `from` sent through the relay (`payload`: the
// whole encoded inner frame), or none: an undecodable frame is dropped
// without an answer. Never fails otherwise: refusals are ack frames.
asio::awaitable<std::optional<proto::Frame>> handle_relay_delivery(AppHandle app, std::string from,
                                                                   crypto::Bytes payload);

// The product's relay hooks: after each login the open link offer's room
// and the open invitation's room are opened again; deliveries go to
// handle_relay_delivery.
relay::SessionHooks product_relay_session_hooks();

}  // namespace qf::app
