/*
 * Builds identifiers, relay room names and a comparison number by hashing labelled texts with
 * SHA-256. The two-party functions all go through ordered_pair_digest, which sorts its inputs so
 * that swapping the arguments changes nothing; the label keeps their digests apart. Room names
 * hash a single code instead, and the link text is plain concatenation.
 */
#include "core/crypto/derived_ids.h"

#include <cstdint>
#include <cstdio>

#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "core/labels/labels.h"

namespace qf::crypto {
namespace {

// label ‖ lower ‖ "|" ‖ upper, hashed. string_view comparison orders by
// unsigned byte values, as a plain loop over char would not.
Digest32 ordered_pair_digest(std::string_view label, std::string_view a, std::string_view b) {
  // Equal inputs leave swap false, and both orders then hash the same text.
  const bool swap = b < a;
  Sha256 h;
  h.update(label).update(swap ? b : a).update(std::string_view("|")).update(swap ? a : b);
  return h.finish();
}

std::string prefixed_id(std::string_view prefix, std::string_view label, std::string_view a,
                        std::string_view b) {
  const Digest32 d = ordered_pair_digest(label, a, b);
  std::string out(prefix);
  out.append(hex_encode(ByteView(d.data(), 16)));  // the first 32 hex digits
  return out;
}

}  // namespace

std::string dm_id(std::string_view first, std::string_view second) {
  return prefixed_id("dm-", labels::kDmId, first, second);
}

std::string contact_id(std::string_view first, std::string_view second) {
  return prefixed_id("ct-", labels::kContactId, first, second);
}

std::string safety_number(std::string_view first, std::string_view second) {
  const Digest32 d = ordered_pair_digest(labels::kSafetyNumber, first, second);
  std::string out;
  for (std::size_t g = 0; g < 6; ++g) {
    std::uint64_t n = 0;
    // Each group reads its own five digest bytes as a big-endian 40-bit number, so the last two of
    // the 32 bytes go unused. Bytes 00 00 01 00 00 give 65536, shown as "5536".
    for (std::size_t i = 0; i < 5; ++i) n = n << 8 | d[5 * g + i];
    char group[8];
    std::snprintf(group, sizeof group, "%04u", static_cast<unsigned>(n % 10000));
    if (g != 0) out.push_back(' ');
    out.append(group);
  }
  return out;
}

std::string pair_room_id(std::string_view code) {
  Sha256 h;
  h.update(labels::kPairRoom).update(code);
  return h.finish_hex();
}

std::string nick_link_room(std::string_view code) {
  // pair_room_id puts its own label in front, so the hash covers kPairRoom, then kNickLinkRoom,
  // then the code.
  std::string text(labels::kNickLinkRoom);
  text.append(code);
  return pair_room_id(text);
}

std::string link_uri(std::string_view device, std::string_view code) {
  std::string out("quillfern:link/");
  out.append(device).append(1, '/').append(code);
  return out;
}

}  // namespace qf::crypto
