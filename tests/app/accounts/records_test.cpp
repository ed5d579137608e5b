// The account records in every JSON form, the sealed vault text and the
// texts of the nick directory's error codes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/accounts/accounts.h"
#include "app/storage/record_json.h"
#include "core/account/account.h"
#include "core/crypto/encoding.h"

namespace qf::test {
namespace {

namespace accounts = app::accounts;
using app::storage::DeviceRef;

// The reader accepts an object with keys in any order or an array by position, and only the
// platform may be missing. An unknown key is skipped, but a repeated key, a wrong type or an extra
// array element is an error.
TEST(AccountRecords, DeviceRefForms) {
  struct Case {
    const char* json;
    std::optional<DeviceRef> read;  // none: fails
    const char* error_part;         // part of the error text
    const char* why;
  };
  const Case cases[] = {
      {R"({"platform":"linux","id":"d1","name":"N","x":[{"a":[1]}]})", DeviceRef{"d1", "N", "linux"}, "",
       "keys in any order, an unknown key with a nested value skipped"},
      {R"(["d1","N","linux"])", DeviceRef{"d1", "N", "linux"}, "", "array of three"},
      {R"(["d1","N"])", DeviceRef{"d1", "N", ""}, "", "array of two: empty platform"},
      {R"({"id":"d1","name":"N"})", DeviceRef{"d1", "N", ""}, "", "object without platform"},
      {R"(["d1"])", std::nullopt, "struct DeviceRef with 3 elements", "array of one"},
      {R"(["d1","N","linux","x"])", std::nullopt, "invalid length 4", "array of four: refused"},
      {R"({"id":"d1","id":"d2","name":"N"})", std::nullopt, "duplicate field `id`", "id twice"},
      {R"({"id":"d1"})", std::nullopt, "missing field `name`", "no name"},
      {R"({"id":5,"name":"N"})", std::nullopt, "a string", "a number as id"},
      {R"("d1")", std::nullopt, "struct DeviceRef", "another JSON type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = app::storage::device_ref_record().parse(c.json);
    if (c.read) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.read);
    } else {
      ASSERT_FALSE(r);
      // Only a part of the message is compared, so the rest of its wording may change without
      // breaking the rows.
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.json << " -> " << r.error().message;
    }
  }
  // Writing uses the object form with a fixed key order, and an empty platform is written out, not
  // left out.
  EXPECT_EQ(app::storage::device_ref_record().to_compact(DeviceRef{"d1", "N", ""}),
            R"({"id":"d1","name":"N","platform":""})");
}

TEST(AccountRecords, ContactLinkNeedsEveryList) {
  // Only their_devices is missing here, and the message must name it. Unlike a device's platform,
  // it has no default.
  auto r = app::storage::contact_link_record().parse(R"({"my_nick":"a","their_nick":"b","their_dh":"","my_devices":[]})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("their_devices"), std::string::npos) << r.error().message;
  auto short_array = app::storage::contact_link_record().parse(R"(["a","b",""])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct ContactLink with 5 elements"), std::string::npos);
}

TEST(AccountRecords, ListsAndMaps) {
  // One list may mix the array and the object form, and entries are not merged by id.
  auto list = accounts::device_list_codec().parse(R"([["x","X"],{"id":"x","name":"Y"}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u) << "a repeated id keeps both entries";
  EXPECT_FALSE(accounts::device_list_codec().parse("{}"));

  // A repeated key is allowed in a map, unlike in a record: the later list replaces the earlier
  // one whole, so device "1" is gone and the lists are not joined.
  auto map = accounts::device_map_codec().parse(R"({"bob":[["1","A"]],"alice":[],"bob":[["2","B"]]})");
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(accounts::device_map_codec().to_compact(*map),
            R"({"alice":[],"bob":[{"id":"2","name":"B","platform":""}]})")
      << "keys in byte order, the later bob kept";
  auto not_map = accounts::device_map_codec().parse("[]");
  ASSERT_FALSE(not_map);
  EXPECT_NE(not_map.error().message.find("a map"), std::string::npos);

  const std::vector<DeviceRef> a{{"1", "A", "linux"}};
  EXPECT_TRUE(accounts::same_devices(a, a));
  // The platform takes part in the comparison, so the same id and name on another system count as
  // a change.
  EXPECT_FALSE(accounts::same_devices(a, {{"1", "A", "windows"}}));
  EXPECT_FALSE(accounts::same_devices(a, {}));
}

class VaultText : public ::testing::Test {
 protected:
  account::AccountKeys keys = account::derive_account_keys(account::Seed{1, 2, 3});
  accounts::Vault vault{{{"d1", "Laptop", "linux"}},
                        {app::storage::ContactLink{"alice", "bob", "dh", {{"d1", "Laptop", "linux"}}, {}}}};
};

// Opening reports no error: whatever is wrong with the text, the caller gets an empty vault. The
// faults are built from texts that are otherwise correct, so each row reaches the check it is
// meant for.
TEST_F(VaultText, SealsAndOpensAndEveryFaultGivesAnEmptyVault) {
  const std::string text = accounts::seal_vault_text(keys, "alice", vault);
  EXPECT_EQ(accounts::open_vault_text(keys, "alice", text), vault);
  EXPECT_NE(accounts::seal_vault_text(keys, "alice", vault), text) << "a fresh nonce each time";

  // Seals any JSON with the right keys and nick, so decryption succeeds and only the reading of
  // the JSON can refuse it.
  auto sealed_json = [&](std::string json) {
    return crypto::base64_encode(account::seal_vault(keys, "alice", crypto::as_bytes(json)));
  };
  // A vault whose text ends in padding, for the two Base64 faults.
  accounts::Vault padded = vault;
  std::string ptext = accounts::seal_vault_text(keys, "alice", padded);
  // Base64 ends in padding only when the byte count is not a multiple of 3. Lengthening the device
  // name changes that count until padding appears.
  while (ptext.back() != '=') {
    padded.devices[0].name += "x";
    ptext = accounts::seal_vault_text(keys, "alice", padded);
  }
  // Shows that the padded text opens before it is damaged, so the two rows made from it fail
  // because of the damage.
  ASSERT_EQ(accounts::open_vault_text(keys, "alice", ptext), padded);
  const std::string no_padding = ptext.substr(0, ptext.find('='));
  std::string leftover = ptext;
  {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char& last = leftover[ptext.find('=') - 1];
    // The last character before the padding has 2 or 4 unused low bits, which the encoder leaves
    // zero. Its index is thus a multiple of 4, at most 60, and adding one stays inside the
    // alphabet: 'Q' (16) becomes 'R' (17). The decoded bytes would be the same, so only a strict
    // decoder notices.
    last = kAlphabet[kAlphabet.find(last) + 1];  // sets the lowest leftover bit
  }
  struct Case {
    std::string text;
    std::string nick;
    const char* why;
  };
  crypto::Bytes bytes = *crypto::base64_decode(text);
  // One flipped bit is encoded again as valid Base64, which leaves it to the authentication of the
  // sealed data to refuse it.
  bytes[30] ^= 1;
  const Case cases[] = {
      {"", "alice", "empty"},
      {no_padding, "alice", "padding missing"},
      {leftover, "alice", "non-zero leftover bits"},
      {ptext + "\n", "alice", "a trailing newline"},
      {crypto::base64_encode(bytes), "alice", "one byte of the ciphertext changed"},
      {text, "alicE", "another nick in the associated data"},
      {sealed_json(R"({"devices":[]})"), "alice", "contacts missing"},
      {sealed_json(R"({"devices":[],"contacts":[]} x)"), "alice", "trailing text"},
      {sealed_json(R"("v")"), "alice", "another JSON type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(accounts::open_vault_text(keys, c.nick, c.text), accounts::Vault{});
  }
  EXPECT_EQ(accounts::open_vault_text(keys, "alice", sealed_json(R"([[["d1","L"]],[]])")).devices,
            (std::vector<DeviceRef>{{"d1", "L", ""}}))
      << "the array form reads too";
}

TEST(RelayErrorText, CodesAndTheWaitRule) {
  struct Case {
    std::string code;
    std::string text;
    const char* why;
  };
  const std::string wait = "Слишком много попыток — подождите несколько минут.";
  // The wait text depends on the first 8 bytes being "too many", whatever follows. "too man" has 7
  // bytes, so it does not match and comes back unchanged, as do the empty code and one that
  // differs only in a capital.
  const Case cases[] = {
      {"nick taken", "Этот ник уже занят — выберите другой.", "exact code"},
      {"not found", "Такой ник не найден.", "exact code"},
      {"bad signature", "Фраза не подходит к этому нику.", "exact code"},
      {"too many", wait, "exactly the prefix"},
      {"too many requests, wait", wait, "longer code"},
      {"too man", "too man", "shorter than 8 bytes"},
      {"", "", "empty"},
      {"Nick taken", "Nick taken", "codes compare whole and bytewise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(accounts::relay_error_text(c.code), c.text);
  }
}

}  // namespace
}  // namespace qf::test
