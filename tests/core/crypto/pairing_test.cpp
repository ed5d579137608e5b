/*
 * Exercises pairing by a short typed code: clean-up and generation of codes, the SPAKE2 exchange
 * beneath, and the confirmation that shows whether both codes were the same. A start call returns
 * a state with a 33-byte message, one side byte and a 32-byte element; each side sends its
 * message, then finishes by giving up its state together with the peer's bytes. Finishing rejects
 * malformed messages but succeeds with unequal codes, so only comparing the results reveals a
 * mismatch. A message has to be copied out before its state is moved.
 */
#include "core/crypto/pairing.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/crypto/encoding.h"
#include "core/crypto/spake2.h"

namespace {

using qf::crypto::Bytes;
using qf::crypto::Key32;
namespace spake2 = qf::crypto::spake2;

std::string hex(qf::crypto::ByteView b) { return qf::crypto::hex_encode(b); }
Bytes unhex(std::string_view h) { return *qf::crypto::hex_decode(h); }

// A decimal number below 2^256 as 32 little-endian bytes.
spake2::Scalar scalar_from_decimal(std::string_view digits) {
  // Takes the digits from the left, each time multiplying the base-256 number by ten and adding
  // the digit. For "300" the value goes 3, 30, then 300 = 0x12c, which stores 0x2c and carries 1
  // into the next byte. The carry never exceeds 9, and one left after the last byte is dropped,
  // hence the limit of 2^256.
  spake2::Scalar s{};
  for (char d : digits) {
    unsigned carry = static_cast<unsigned>(d - '0');
    for (auto& byte : s) {
      const unsigned v = byte * 10u + carry;
      byte = static_cast<std::uint8_t>(v & 0xff);
      carry = v >> 8;
    }
  }
  return s;
}

TEST(PairCode, DigitsOfTypedCodes) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  // Plain spaces and hyphens are dropped wherever they stand, and exactly six ASCII digits must
  // remain. Other white space, dots and digits of other scripts make the whole input fail instead
  // of being skipped.
  const Case cases[] = {
      {"123456", "123456"},
      {"123 456", "123456"},
      {"12-34-56", "123456"},
      {"  123456  ", "123456"},
      {"--123456--", "123456"},
      {"000042", "000042"},
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"123.456", std::nullopt},
      {"123456\n", std::nullopt},
      {"123456\t", std::nullopt},
      {"12345a", std::nullopt},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96",  // full-width
       std::nullopt},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", std::nullopt},  // Arabic-Indic
      {"123\xc2\xa0" "456", std::nullopt},  // no-break space is not a plain space
      {"", std::nullopt},
      {" - ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(qf::crypto::code_digits(c.input), c.expected);
  }
}

TEST(PairCode, GeneratedCodesAreSixDigitsWithLeadingZerosKept) {
  int leading_zero = 0;
  std::set<std::string> seen;
  for (int i = 0; i < 3000; ++i) {
    const std::string code = qf::crypto::generate_pair_code();
    ASSERT_EQ(code.size(), 6u) << code;
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    // A generated code must pass the clean-up of typed codes unchanged, or the two sides would
    // start from different passwords.
    ASSERT_EQ(qf::crypto::code_digits(code), code);
    leading_zero += code[0] == '0';
    seen.insert(code);
  }
  // One in ten codes is below 100000; missing all of them would take a
  // formatting fault, not bad luck.
  EXPECT_GT(leading_zero, 0);
  // With a million possible codes, 3000 draws give about 4 or 5 repeats, so the bound leaves wide
  // room for chance yet fails for a badly narrowed range.
  EXPECT_GT(seen.size(), 2900u);
}

// Published vectors of the Ed25519 parameter set (identities "idA"/"idB",
// password "password").
TEST(Spake2, KnownAnswers) {
  const spake2::Scalar x = scalar_from_decimal(
      "2611694063369306139794446498317402240796898290761098242657700742213257926693");
  const spake2::Scalar y = scalar_from_decimal(
      "7002393159576182977806091886122272758628412261510164356026361256515836884383");
  const spake2::Scalar w = scalar_from_decimal(
      "3515301705789368674385125653994241092664323519848410154015274772661223168839");
  EXPECT_EQ(spake2::password_scalar(qf::crypto::as_bytes("password")), w);

  // Fixed scalars make both messages repeatable. The flag picks the side: false gives the leading
  // byte 0x41, true gives 0x42. Both states take the identities in the same order.
  auto a = qf::crypto::start_pairing_state("password", false, "idA", "idB", x);
  auto b = qf::crypto::start_pairing_state("password", true, "idA", "idB", y);
  EXPECT_EQ(a.message_hex(), "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
  EXPECT_EQ(b.message_hex(), "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");
  const Bytes msg_a(a.message().begin(), a.message().end());
  const Bytes msg_b(b.message().begin(), b.message().end());
  const auto key_a = qf::crypto::finish_pairing_state(std::move(a), msg_b);
  const auto key_b = qf::crypto::finish_pairing_state(std::move(b), msg_a);
  ASSERT_TRUE(key_a && key_b);
  EXPECT_EQ(hex(*key_a), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
  EXPECT_EQ(*key_b, *key_a);

  spake2::Element X, Y, K;
  // The hash takes the elements as plain bytes, so these fillers need not be points on the curve.
  X.fill('X');
  Y.fill('Y');
  K.fill('K');
  EXPECT_EQ(hex(spake2::transcript_hash(qf::crypto::as_bytes("pw"), "idA", "idB", X, Y, K)),
            "d59d9ba920f7092565cec747b08d5b2e981d553ac32fde0f25e5b4a4cfca3efd");
}

struct Exchange {
  qf::crypto::PairingKeys joiner;
  qf::crypto::PairingKeys inviter;
};

Exchange run_exchange(std::string_view joiner_code, std::string_view inviter_code) {
  auto joiner = qf::crypto::pairing_start(joiner_code, false);
  auto inviter = qf::crypto::pairing_start(inviter_code, true);
  EXPECT_FALSE(joiner.inviter());
  EXPECT_TRUE(inviter.inviter());
  // The wire carries hex; the receiver decodes it (either case) first.
  std::string to_inviter = joiner.message_hex();
  for (char& c : to_inviter) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Bytes to_joiner = unhex(inviter.message_hex());
  auto i = qf::crypto::pairing_finish(std::move(inviter), unhex(to_inviter));
  auto j = qf::crypto::pairing_finish(std::move(joiner), to_joiner);
  EXPECT_TRUE(i.has_value() && j.has_value());
  return {*j, *i};
}

TEST(Pairing, SameCodeAgreesDifferentCodeSilentlyDiffers) {
  const Exchange same = run_exchange("123456", "123456");
  EXPECT_EQ(same.joiner.enc, same.inviter.enc);
  EXPECT_EQ(same.joiner.confirm, same.inviter.confirm);
  // The confirmation is shown to the other side, so it must not equal the encryption key.
  EXPECT_NE(same.joiner.enc, same.joiner.confirm);
  // The inviter checks the joiner's confirmation text exactly.
  const std::string confirm_hex = hex(same.joiner.confirm);
  EXPECT_TRUE(qf::crypto::confirm_matches(same.inviter, confirm_hex));
  std::string upper = confirm_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is on text, so upper case is refused although it stands for the same bytes; the
  // exchanged message differs in this, as it is decoded first.
  EXPECT_FALSE(qf::crypto::confirm_matches(same.inviter, upper));
  EXPECT_FALSE(qf::crypto::confirm_matches(same.inviter, confirm_hex.substr(0, 63)));
  EXPECT_FALSE(qf::crypto::confirm_matches(same.inviter, ""));

  const Exchange wrong = run_exchange("123456", "123457");
  EXPECT_NE(wrong.joiner.enc, wrong.inviter.enc);
  EXPECT_NE(wrong.joiner.confirm, wrong.inviter.confirm);
  EXPECT_FALSE(qf::crypto::confirm_matches(wrong.inviter, hex(wrong.joiner.confirm)));
}

TEST(Pairing, EveryStartDrawsAFreshSecret) {
  auto a = qf::crypto::pairing_start("000000", false);
  auto b = qf::crypto::pairing_start("000000", false);
  EXPECT_EQ(a.message()[0], qf::crypto::kJoinerSideByte);
  EXPECT_EQ(a.message_hex().size(), 66u);
  // Code and side are the same, so only a fresh random scalar can make the two messages differ.
  EXPECT_NE(a.message_hex(), b.message_hex());
  EXPECT_EQ(qf::crypto::pairing_start("000000", true).message()[0], qf::crypto::kInviterSideByte);
}

TEST(Pairing, FinishRejectsMalformedAndHostileMessages) {
  const auto honest_inviter = qf::crypto::pairing_start("123456", true);
  const Bytes good(honest_inviter.message().begin(), honest_inviter.message().end());
  const Bytes other_joiner = [] {
    const auto j = qf::crypto::pairing_start("123456", false);
    return Bytes(j.message().begin(), j.message().end());
  }();

  // w·N for the code: an inviter "element" that unblinds to the identity.
  Bytes identity_after_unblinding(33, 0x42);
  {
    const spake2::Scalar w = spake2::password_scalar(qf::crypto::as_bytes("123456"));
    const Bytes n = unhex("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
    // Clamping would alter w and give a different multiple of N, hence the variant without it.
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(identity_after_unblinding.data() + 1, w.data(),
                                                n.data()),
              0);
  }
  auto with_element = [](std::uint8_t side, std::string_view element_hex) {
    Bytes m = unhex(element_hex);
    m.insert(m.begin(), side);
    return m;
  };

  struct Case {
    const char* why;
    Bytes message;
    // Marks the case whose bytes can't stand in the table, because each pass of the loop creates a
    // new joiner with its own message.
    bool own_message = false;
  };
  // The entries up to the unknown side byte fail on length or side. The later ones carry 0x42 in
  // front and have the right length, so only checks on the point itself can refuse them.
  const Case cases[] = {
      {"empty", {}},
      {"32 bytes", Bytes(good.begin(), good.end() - 1)},
      {"34 bytes", [&] { Bytes m = good; m.push_back(0); return m; }()},
      {"own message echoed back", {}, true},
      {"another joiner's message", other_joiner},
      {"unknown side byte", [&] { Bytes m = good; m[0] = 0x43; return m; }()},
      {"identity point",
       with_element(0x42, "0100000000000000000000000000000000000000000000000000000000000000")},
      {"non-canonical encoding (y = p)",
       with_element(0x42, "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"small-order point",
       with_element(0x42, "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
      {"not on the curve",
       with_element(0x42, "0200000000000000000000000000000000000000000000000000000000000000")},
      {"unblinds to the identity", identity_after_unblinding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto joiner = qf::crypto::pairing_start("123456", false);
    const Bytes message =
        c.own_message ? Bytes(joiner.message().begin(), joiner.message().end()) : c.message;
    const auto r = qf::crypto::pairing_finish(std::move(joiner), message);
    EXPECT_FALSE(r.has_value());
  }
  // The honest message still works, and a state is good for one finish only.
  auto joiner = qf::crypto::pairing_start("123456", false);
  auto moved = std::move(joiner);
  EXPECT_TRUE(qf::crypto::pairing_finish(std::move(moved), good).has_value());
  // The state in joiner was moved away above, so this call must report failure instead of deriving
  // a key.
  EXPECT_FALSE(qf::crypto::pairing_finish(std::move(joiner), good).has_value());
}

}  // namespace
