/*
 * Builds each text by plain appending in a fixed field order, starting from a label constant. The
 * two texts that carry a nick and a time share one helper, so they differ in the label alone.
 */
#include "core/account/signed_texts.h"

#include "core/labels/labels.h"

namespace qf::account {
namespace {

// Nothing is put between label and nick: nick "ann" at 5 gives the label followed directly by
// "ann|5".
std::string label_nick_at(std::string_view label, std::string_view nick, std::uint64_t at) {
  std::string out(label);
  out.append(nick).append(1, '|').append(std::to_string(at));
  return out;
}

}  // namespace

std::string nick_set_payload(std::string_view nick, std::string_view dh,
                             std::span<const std::string> devices, std::string_view vault_digest,
                             std::uint64_t at) {
  std::string out(labels::kNickSet);
  out.append(nick).append(1, '|').append(dh).append(1, '|');
  // Devices keep the caller's order, and an empty list leaves its field empty: dh "D" and digest
  // "V" give "D||V|".
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(devices[i]);
  }
  out.append(1, '|').append(vault_digest).append(1, '|').append(std::to_string(at));
  return out;
}

std::string nick_drop_payload(std::string_view nick, std::uint64_t at) {
  return label_nick_at(labels::kNickDrop, nick, at);
}

std::string vault_request_payload(std::string_view nick, std::uint64_t at) {
  return label_nick_at(labels::kNickVaultRequest, nick, at);
}

}  // namespace qf::account
