/*
 * Pins the exact texts that accounts sign, because signer and verifier must build the same bytes
 * or a valid signature is refused. Each text is a label followed by fields separated by bars, with
 * device ids joined by commas in the order given. The labels come from the shared header, so only
 * what follows them is spelled out here. A second test signs one text with a fresh key and tries
 * the signature on another.
 */
#include "core/account/signed_texts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/account/account_keys.h"
#include "core/crypto/sha256.h"
#include "core/crypto/signature.h"
#include "core/labels/labels.h"

namespace {

using qf::account::nick_drop_payload;
using qf::account::nick_set_payload;
using qf::account::vault_request_payload;

TEST(SignedTexts, ExactForms) {
  const std::string set(qf::labels::kNickSet);
  const std::string digest = qf::crypto::sha256_hex("AAAA");
  const std::vector<std::string> none;
  const std::vector<std::string> one = {"d1"};
  const std::vector<std::string> two = {"d2", "d1"};
  const std::vector<std::string> odd = {"a|b", "c,d"};
  struct Case {
    std::string got;
    std::string expected;
  };
  // The drop case uses the largest 64-bit unsigned value, which would print as -1 if the number
  // passed through a signed type.
  const Case cases[] = {
      {nick_set_payload("alice", "ab12", two, digest, 1700000000000),
       set + "alice|ab12|d2,d1|" + digest + "|1700000000000"},
      {nick_set_payload("alice", "ab12", one, digest, 5), set + "alice|ab12|d1|" + digest + "|5"},
      // An empty device list leaves an empty field between two bars.
      {nick_set_payload("alice", "ab12", none, digest, 0), set + "alice|ab12||" + digest + "|0"},
      // Nothing is escaped.
      {nick_set_payload("n", "k", odd, "", 1), set + "n|k|a|b,c,d||1"},
      {nick_drop_payload("alice", 18446744073709551615u),
       std::string(qf::labels::kNickDrop) + "alice|18446744073709551615"},
      {vault_request_payload("alice", 42), std::string(qf::labels::kNickVaultRequest) + "alice|42"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// A drop and a vault request carry the same fields; their labels keep a
// signature for one from passing as the other.
TEST(SignedTexts, SignatureForOneRequestDoesNotVerifyAsAnother) {
  const auto keys = qf::account::derive_account_keys(qf::account::generate_account_seed());
  const std::string drop = nick_drop_payload("alice", 7);
  // Nick and number match those of the drop, so the two texts differ in nothing but their labels.
  const std::string vault = vault_request_payload("alice", 7);
  const std::string sig = qf::account::sign_hex(keys, drop);
  // This check shows that key and signature work, so the refusal below can only come from the
  // changed text.
  EXPECT_TRUE(qf::crypto::verify_signature(keys.sign_pub, qf::crypto::as_bytes(drop), sig));
  EXPECT_FALSE(qf::crypto::verify_signature(keys.sign_pub, qf::crypto::as_bytes(vault), sig));
}

}  // namespace
