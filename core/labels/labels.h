// Every fixed label of the program's cryptography in one place.
//
// Each key derivation, associated-data text, SPAKE2 identity, derived
// identifier and signed text begins with a fixed ASCII label of its own role,
// so that no hash or key made for one use can stand in for another. The
// values are part of the wire contract: every device, the relay and whoever
// verifies a signed text must use exactly these bytes. Changing one breaks
// interoperability with every installed device; the frozen test vectors in
// tests/core/crypto catch an accidental change.
//
// Only core/crypto and core/account build texts from these labels; everybody
// else calls their helpers (sealed_aad, derive_nearby_key, dm_id, ...).
//
// Lengths and endings are fixed by the formats; each is checked at compile
// time below, as is that no two labels are equal.
//
// Thread safety: constants only.
#pragma once

#include <array>
#include <string_view>

namespace qf::labels {

// --- Key derivation: derive_key(secret, label) = SHA-256(prefix ‖ label ‖ "|" ‖ secret)
inline constexpr std::string_view kKdfPrefix = "qf-kdf-v001|";
inline constexpr std::string_view kAccountSign = "account-sign";    // Ed25519 seed of a nick
inline constexpr std::string_view kAccountDh = "account-dh";        // X25519 secret of a nick
inline constexpr std::string_view kAccountVault = "account-vault";  // vault key of a nick
inline constexpr std::string_view kNearby = "nearby-v1|";           // then asking id, "|", answering id
inline constexpr std::string_view kContactKey = "contact|";         // then the contact id
inline constexpr std::string_view kPairEnc = "pair-enc";            // pairing encryption key
inline constexpr std::string_view kPairConfirm = "pair-confirm";    // pairing confirmation key
inline constexpr std::string_view kDirectGroup = "direct|";         // then the direct group's id

// --- Associated data of sealed objects (authenticated, never sent)
inline constexpr std::string_view kSealedMsgAad = "qf-sealed-msg-1|";           // then group, "|", from
inline constexpr std::string_view kContactMsgAad = "qf-contact-msg-v1|";        // then contact id, "|", from
inline constexpr std::string_view kVaultAad = "qf-nick-vault-1|";               // then the nick
inline constexpr std::string_view kInvitationAad = "qf-pair-invitation-aad-1";  // alone
inline constexpr std::string_view kNearbyCodeAad = "qf-nearby-invitecode-v1";   // alone
inline constexpr std::string_view kNickShareAad = "qf-nick-share-aad-1";        // alone

// --- SPAKE2 identities: A is always the joiner, B always the inviter
inline constexpr std::string_view kSpakeJoiner = "qf-pair-joiner1";
inline constexpr std::string_view kSpakeInviter = "qf-pair-inviter1";

// --- Hashed texts
inline constexpr std::string_view kDmId = "qf-direct-id-1|";
inline constexpr std::string_view kContactId = "qf-contact-groupid-1|";
inline constexpr std::string_view kSafetyNumber = "qf-safety-number-v1|";
inline constexpr std::string_view kPairRoom = "qf-pair-room-v01|";
inline constexpr std::string_view kNickLinkRoom = "nick-link|";

// --- Signed texts
inline constexpr std::string_view kNickSet = "qf-nick-register-v001|";
inline constexpr std::string_view kNickDrop = "qf-nick-unregister-v01|";
inline constexpr std::string_view kNickVaultRequest = "qf-nick-vault-fetch-v1|";
inline constexpr std::string_view kUpdateOffer = "qf-update-offer-v01|";

// --- Proof of work of a new nick: label, then "|" as the first separator
inline constexpr std::string_view kNickPow = "qf-nick-pow-v001";

namespace checks {

constexpr bool ends_with_bar(std::string_view s) { return !s.empty() && s.back() == '|'; }
// "a version tag, then '|'": the character before the bar is a version digit.
constexpr bool ends_with_version_bar(std::string_view s) {
  return s.size() >= 2 && s.back() == '|' && s[s.size() - 2] >= '0' && s[s.size() - 2] <= '9';
}
constexpr bool has_bar(std::string_view s) { return s.find('|') != std::string_view::npos; }
constexpr bool is_printable_ascii(std::string_view s) {
  for (char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

inline constexpr std::array kAll = {
    kKdfPrefix,     kAccountSign,   kAccountDh,     kAccountVault,   kNearby,       kContactKey,
    kPairEnc,       kPairConfirm,   kDirectGroup,   kSealedMsgAad,   kContactMsgAad, kVaultAad,
    kInvitationAad, kNearbyCodeAad, kNickShareAad,  kSpakeJoiner,    kSpakeInviter, kDmId,
    kContactId,     kSafetyNumber,  kPairRoom,      kNickLinkRoom,   kNickSet,      kNickDrop,
    kNickVaultRequest, kUpdateOffer, kNickPow,
};

constexpr bool all_distinct_ascii() {
  for (std::size_t i = 0; i < kAll.size(); ++i) {
    if (!is_printable_ascii(kAll[i])) return false;
    for (std::size_t j = i + 1; j < kAll.size(); ++j) {
      if (kAll[i] == kAll[j]) return false;
    }
  }
  return true;
}

static_assert(all_distinct_ascii(), "labels must be distinct printable ASCII");

static_assert(kKdfPrefix.size() == 12 && ends_with_version_bar(kKdfPrefix));
static_assert(kAccountSign.size() == 12 && !has_bar(kAccountSign));
static_assert(kAccountDh.size() == 10 && !has_bar(kAccountDh));
static_assert(kAccountVault.size() == 13 && !has_bar(kAccountVault));
static_assert(kNearby.size() == 10 && ends_with_version_bar(kNearby));
static_assert(kContactKey.size() == 8 && ends_with_bar(kContactKey));
static_assert(kPairEnc.size() == 8);
static_assert(kPairConfirm.size() == 12);
static_assert(kDirectGroup.size() == 7 && ends_with_bar(kDirectGroup));

static_assert(kSealedMsgAad.size() == 16 && ends_with_bar(kSealedMsgAad));
static_assert(kContactMsgAad.size() == 18 && ends_with_bar(kContactMsgAad));
static_assert(kVaultAad.size() == 16 && ends_with_bar(kVaultAad));
static_assert(kInvitationAad.size() == 24);
static_assert(kNearbyCodeAad.size() == 23 && kNearbyCodeAad.ends_with("-v1"));
static_assert(kNickShareAad.size() == 19);

static_assert(kSpakeJoiner.size() == 15);
static_assert(kSpakeInviter.size() == 16);

static_assert(kDmId.size() == 15 && ends_with_version_bar(kDmId));
static_assert(kContactId.size() == 21 && ends_with_version_bar(kContactId));
static_assert(kSafetyNumber.size() == 20 && ends_with_version_bar(kSafetyNumber));
static_assert(kPairRoom.size() == 17 && ends_with_version_bar(kPairRoom));
static_assert(kNickLinkRoom.size() == 10 && ends_with_bar(kNickLinkRoom));

static_assert(kNickSet.size() == 22 && ends_with_version_bar(kNickSet));
static_assert(kNickDrop.size() == 23 && ends_with_version_bar(kNickDrop));
static_assert(kNickVaultRequest.size() == 23 && ends_with_version_bar(kNickVaultRequest));
static_assert(kUpdateOffer.size() == 20 && ends_with_bar(kUpdateOffer));

static_assert(kNickPow.size() == 16 && !has_bar(kNickPow));

}  // namespace checks
}  // namespace qf::labels
