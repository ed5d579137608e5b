// Nicks no user may register: names of the program, its makers, well-known
// services and roles that others could be misled by. The device refuses them
// before any relay traffic and the relay refuses them again; both read these
// tables.
//
// Thread safety: constant tables and a pure function, any thread.
#pragma once

#include <array>
#include <string_view>

namespace qf::account {

// Whole nicks, compared byte for byte. Rows shorter than 3 characters can
// never equal a valid nick; they stay so the table is the complete list.
extern const std::array<std::string_view, 160> kReservedNicks;

// Beginnings, tested in this order; each is also a row of kReservedNicks.
extern const std::array<std::string_view, 8> kReservedPrefixes;

// Whether a normalised nick equals a row or begins with a prefix.
bool is_reserved_nick(std::string_view nick);

}  // namespace qf::account
