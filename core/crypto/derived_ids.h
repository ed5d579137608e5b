// Texts that several devices derive alike without talking to each other:
// group identifiers of two parties, safety numbers, relay room names of codes
// and the device-link text.
//
// Two-party results put their inputs in bytewise order first (unsigned bytes,
// a prefix before the longer text), so each is the same whichever party
// computes it. None of these can fail.
// Thread safety: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace qf::crypto {

// "dm-" + 32 hex digits: the direct chat group of two device identifiers.
std::string dm_id(std::string_view first, std::string_view second);

// "ct-" + 32 hex digits: the contact group of two nicks.
std::string contact_id(std::string_view first, std::string_view second);

// Six groups of four digits joined by single spaces, from the two key-exchange
// public keys as hex texts.
std::string safety_number(std::string_view first, std::string_view second);

// The relay room of a pairing code: 64 hex digits.
std::string pair_room_id(std::string_view code);

// The relay room of a device-link code; differs from pair_room_id of the same
// digits.
std::string nick_link_room(std::string_view code);

// "quillfern:link/" + device + "/" + code, nothing escaped.
std::string link_uri(std::string_view device, std::string_view code);

}  // namespace qf::crypto
