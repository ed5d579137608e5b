// libFuzzer target for opening sealed envelopes with a fixed key, as a
// device opens a group message: aead_open under the group's associated data,
// then the inner frame. The first input byte picks the form:
//  - even: the rest is a sealed envelope as received. Nobody without the key
//    can make one, so opening must fail with kDecrypt, never crash;
//  - odd: the rest is the plaintext of a message sealed here under the fixed
//    key. It opens to exactly those bytes, the inner frame decodes as
//    decode_frame does on the plaintext, and the same envelope with one byte
//    changed, cut short, or under other associated data is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "core/crypto/aead.h"
#include "core/protocol/frame.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qf;
using qf::fuzz::check;

const crypto::Key32 kKey = [] {
  crypto::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x5a ^ (i * 7));
  return key;
}();

bool refused(const crypto::CryptoResult<crypto::Bytes>& r) {
  return !r.has_value() && r.error() == crypto::CryptoError::kDecrypt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool seal_here = in.ConsumeIntegral<std::uint8_t>() & 1;
  const std::string aad = crypto::sealed_aad(in.ConsumeRandomLengthString(16), in.ConsumeRandomLengthString(16));
  const std::size_t flip = in.ConsumeIntegral<std::uint16_t>();
  const crypto::Bytes rest = in.ConsumeRemainingBytes<std::uint8_t>();

  if (!seal_here) {
    check(refused(crypto::aead_open(kKey, aad, rest)), "bytes sealed without the key are refused");
    return 0;
  }

  crypto::Bytes sealed = crypto::aead_seal(kKey, aad, rest);
  check(sealed.size() == rest.size() + crypto::kSealOverhead, "the sealed form is 40 bytes longer");
  auto plain = crypto::aead_open(kKey, aad, sealed);
  check(plain.has_value() && *plain == rest, "a sealed message opens to its plaintext");

  auto inner = proto::decode_frame(*plain);
  auto direct = proto::decode_frame(rest);
  check(inner.has_value() == direct.has_value(), "the inner frame decodes as its plaintext does");
  if (inner) check(*inner == *direct, "the inner frame decodes as its plaintext does");

  crypto::Bytes changed = sealed;
  changed[flip % changed.size()] ^= static_cast<std::uint8_t>(1u << (flip % 8));
  check(refused(crypto::aead_open(kKey, aad, changed)), "a changed byte is refused");
  crypto::Bytes cut(sealed.begin(), sealed.end() - 1);
  check(refused(crypto::aead_open(kKey, aad, cut)), "a shortened envelope is refused");
  check(refused(crypto::aead_open(kKey, aad + "x", sealed)), "other associated data is refused");
  return 0;
}
