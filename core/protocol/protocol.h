// The wire protocol between devices and with the relay.
//
// What it is for: the Message type (one variant per kind) with the records
// it carries, and the codec that turns a Message into the JSON section of a frame and
// back, byte-exact both ways: peers and the relay compare these texts and see
// our error texts. It knows no sockets, TLS or relay; callers hand it bytes.
//
// Thread safety: every function is pure and may run on any thread at once;
// the record descriptions are built on first use and never change.
//
// Errors: decoding returns json::Decoded<Message>; DecodeError::display() is
// the exact text a peer sees inside "bad header: {}". Writing cannot fail for
// any Message. Nothing here throws across this face (memory exhaustion aside).
#pragma once

// ---- Messages and records ----
// Message (std::variant of the message structs, in wire order),
// kMessageTags, message_tag(); DeviceInfo, ClipKind, ClipFile, ClipMeta,
// AgentMeta, ChatMeta, RelayLinkStatus.
#include "core/protocol/message.h"
#include "core/protocol/records.h"

// ---- The JSON section of a frame ----
// serialize_message, deserialize_message, serialize_message_tag,
// serialize_port_field, serialize_device_info, match_message_tag,
// BufferedValue, DecodeError.
#include "core/protocol/message_codec.h"
// The record descriptions, for anyone storing these records in the same form.
#include "core/protocol/records_codec.h"

// ---- Frames ----
// The 17-byte head, the limits, the payload checksum and the in-memory frame
// codec are added here.
