// The texts a nick account signs for the relay's nick directory. Fields are
// written exactly as given, with nothing escaped; times are Unix milliseconds
// in decimal without leading zeros.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qf::account {

// Registration: label ‖ nick ‖ "|" ‖ dh ‖ "|" ‖ devices joined by "," ‖ "|" ‖
// vault_digest ‖ "|" ‖ at. vault_digest is sha256_hex of the vault's Base64
// text exactly as sent.
std::string nick_set_payload(std::string_view nick, std::string_view dh,
                             std::span<const std::string> devices, std::string_view vault_digest,
                             std::uint64_t at);

// Removal: label ‖ nick ‖ "|" ‖ at.
std::string nick_drop_payload(std::string_view nick, std::uint64_t at);

// Vault request: label ‖ nick ‖ "|" ‖ at.
std::string vault_request_payload(std::string_view nick, std::uint64_t at);

}  // namespace qf::account
