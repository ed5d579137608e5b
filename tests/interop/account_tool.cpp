// A small driver of the nick-account texts for the interoperability check
// (account_interop.py checks its output with independent implementations).
//
//   qf_account_tool phrase SEED_HEX
//       Prints the recovery phrase of the 16-byte seed.
//   qf_account_tool pow NICK SIGN_PUB HOUR BITS
//       Prints the first counter that solves the proof of work.
//   qf_account_tool nickset SEED_HEX NICK DEVICES VAULT_TEXT AT
//       DEVICES is a comma-separated id list ("" for none). Prints three
//       lines: the signing public key, the signed text as hex, the signature.
//   qf_account_tool contact SEED_A NICK_A SEED_B NICK_B
//       Prints, one per line: both accounts' key-exchange public keys, the
//       contact id, the contact key as each side derives it (hex) and the
//       safety code as each side computes it.
// Exit status 0 on success, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/account/account.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/crypto/kdf.h"
#include "core/crypto/sha256.h"

namespace {

int usage() {
  std::fputs("usage: qf_account_tool phrase SEED_HEX\n"
             "       qf_account_tool pow NICK SIGN_PUB HOUR BITS\n"
             "       qf_account_tool nickset SEED_HEX NICK DEVICES VAULT_TEXT AT\n"
             "       qf_account_tool contact SEED_A NICK_A SEED_B NICK_B\n",
             stderr);
  return 2;
}

std::vector<std::string> split_ids(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qf;
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "phrase" && argc == 3) {
    account::Seed seed;
    if (!crypto::hex_decode_into(argv[2], seed)) return usage();
    std::printf("%s\n", account::seed_phrase(seed).c_str());
    return 0;
  }
  if (mode == "pow" && argc == 6) {
    const auto hour = std::strtoull(argv[4], nullptr, 10);
    const auto bits = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
    std::printf("%llu\n", static_cast<unsigned long long>(account::solve_nick_pow(argv[2], argv[3], hour, bits)));
    return 0;
  }
  if (mode == "nickset" && argc == 7) {
    account::Seed seed;
    if (!crypto::hex_decode_into(argv[2], seed)) return usage();
    const account::AccountKeys keys = account::derive_account_keys(seed);
    const auto ids = split_ids(argv[4]);
    const std::string text = account::nick_set_payload(argv[3], keys.dh_pub, ids, crypto::sha256_hex(std::string(argv[5])),
                                                       std::strtoull(argv[6], nullptr, 10));
    std::printf("%s\n%s\n%s\n", keys.sign_pub.c_str(), crypto::hex_encode(crypto::as_bytes(text)).c_str(),
                account::sign_hex(keys, text).c_str());
    return 0;
  }
  if (mode == "contact" && argc == 6) {
    account::Seed seed_a;
    account::Seed seed_b;
    if (!crypto::hex_decode_into(argv[2], seed_a) || !crypto::hex_decode_into(argv[4], seed_b)) return usage();
    const account::AccountKeys a = account::derive_account_keys(seed_a);
    const account::AccountKeys b = account::derive_account_keys(seed_b);
    const std::string id = crypto::contact_id(argv[3], argv[5]);
    const auto key_a = crypto::derive_contact_key(a.dh_secret, b.dh_pub, id);
    const auto key_b = crypto::derive_contact_key(b.dh_secret, a.dh_pub, crypto::contact_id(argv[5], argv[3]));
    if (!key_a || !key_b) return usage();
    std::printf("%s\n%s\n%s\n%s\n%s\n%s\n%s\n", a.dh_pub.c_str(), b.dh_pub.c_str(), id.c_str(),
                crypto::hex_encode(*key_a).c_str(), crypto::hex_encode(*key_b).c_str(),
                crypto::safety_number(a.dh_pub, b.dh_pub).c_str(), crypto::safety_number(b.dh_pub, a.dh_pub).c_str());
    return 0;
  }
  return usage();
}
