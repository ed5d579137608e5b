// The wire protocol between devices and with the relay.
//
// What it is for: the Message type (43 variants) with the records it carries,
// and the codec that turns a Message into the JSON section of a frame and
// back, byte-exact in both directions because peers and the relay compare
// texts and see our error texts. It knows no sockets, TLS or relay: callers
// hand it bytes.
//
// Thread safety: every function is pure and may run on any thread at once.
//
// Errors: decoding returns Result<Message, DecodeError>; DecodeError::text()
// is the exact text a peer sees inside "bad header: {}". Writing cannot fail
// for any Message; it still returns a Result so the frame code can pass a
// writer fault on as a header fault. Nothing here throws across this face.
#pragma once

// ---- Messages and records ----
#include "core/protocol/message.h"
#include "core/protocol/records.h"

// ---- JSON section of a frame: serialize_message, deserialize_message,
//      serialize_device_info, serialize_port_field, match_message_tag ----
#include "core/protocol/message_codec.h"

// ---- Frames: the 17-byte head, limits, payload checksum, in-memory codec ----
// (frame headers are added here)
