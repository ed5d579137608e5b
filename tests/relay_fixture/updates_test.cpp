// Update offers of the test relay: signed with its own test key, verified
// with the client's verification and the injected public key; and each
// update fault.
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "core/crypto/signature.h"
#include "fixture.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// Every test starts with dev-a connected and a linux offer of 100,000 bytes registered. The tests
// keep comparing answers with the offer member, so a test that changes it must register it again.
class UpdatesTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    offer.version = "1.4.2";
    offer.notes = R"({"en":"Fixes"})";
    offer.file = crypto::Bytes(100'000);
    // The product is cut to a byte, so index 37 gives 259 - 256 = 3. Neighbouring bytes differ,
    // which makes a lost or shifted byte visible in a comparison.
    for (std::size_t i = 0; i < offer.file.size(); ++i) offer.file[i] = static_cast<std::uint8_t>(i * 7);
    offer.file_name = "quillfern-1.4.2.deb";
    relay->set_update_offer("linux", offer);
    a = device("dev-a");
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so the tests can use a
    // without checking it.
    ASSERT_TRUE(a);
  }

  // The caller supplies holder because the frame must outlive this call: the returned message is
  // read from it. A second check() with the same holder replaces the frame, so a pointer from the
  // first must not be used afterwards. Null means the answer is not an update info.
  const msg::RelayUpdateInfo* check(Result<proto::Frame>& holder, const std::string& platform = "linux") {
    holder = a->ask(msg::RelayUpdateCheck{crypto::new_uuid_v4(), platform});
    return as<msg::RelayUpdateInfo>(holder);
  }

  // Checks the version and digest texts exactly as received, not those of offer, so a field
  // altered after signing makes this false. The platform is fixed to linux.
  bool verifies(const msg::RelayUpdateInfo& info) {
    return crypto::verify_update_offer(*crypto::hex_decode_key(relay->update_key()), "linux", info.version,
                                       info.sha256, info.signature);
  }

  UpdateOffer offer;
  std::unique_ptr<VirtualDevice> a;
};

TEST_F(UpdatesTest, SignedOfferAndInstaller) {
  // Only a placeholder: check() overwrites it before anything reads it.
  Result<proto::Frame> holder = Error::internal("unset");
  const auto* info = check(holder);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->version, "1.4.2");
  EXPECT_EQ(info->notes, offer.notes);
  EXPECT_EQ(info->size, offer.file.size());
  EXPECT_EQ(info->sha256, crypto::sha256_hex(offer.file));
  EXPECT_EQ(info->file_name, "quillfern-1.4.2.deb");
  // The signature travels as hex text, two digits a byte: 64 bytes make 128 digits.
  EXPECT_EQ(info->signature.size(), 128u);
  EXPECT_TRUE(verifies(*info));
  // The offer names its platform: the same signature for another one fails.
  EXPECT_FALSE(crypto::verify_update_offer(*crypto::hex_decode_key(relay->update_key()), "windows", info->version,
                                           info->sha256, info->signature));

  auto data = a->ask(msg::RelayUpdateGet{crypto::new_uuid_v4(), "linux"});
  const auto* d = as<msg::RelayUpdateData>(data);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->error, std::nullopt);
  EXPECT_EQ(data->payload, offer.file);

  // No offer for a platform: empty texts and 0; a download is refused.
  const auto* none = check(holder, "windows");
  ASSERT_NE(none, nullptr);
  // The expected value borrows the answer's own id, so this compares the other fields only.
  EXPECT_EQ(*none, (msg::RelayUpdateInfo{none->id, "", "", 0, "", "", ""}));
  auto refused = a->ask(msg::RelayUpdateGet{crypto::new_uuid_v4(), "windows"});
  ASSERT_NE(as<msg::RelayUpdateData>(refused), nullptr);
  EXPECT_TRUE(as<msg::RelayUpdateData>(refused)->error.has_value());
}

// The two expectations are independent. An upper-case digest signed as sent verifies, yet differs
// as text from the lower-case one; the same change made after signing also breaks the signature.
TEST_F(UpdatesTest, OfferFaults) {
  const std::string digest = crypto::sha256_hex(offer.file);
  struct Case {
    UpdateFault fault;
    bool signature_ok;
    bool digest_matches;  // the offered sha256 equals the digest of the file, as text
    const char* why;
  };
  const Case cases[] = {
      {UpdateFault::kVersionChanged, false, true, "version changed after signing"},
      {UpdateFault::kSha256Changed, false, false, "digest changed after signing"},
      {UpdateFault::kUppercaseSha256, true, false, "upper-case digest, signed as sent"},
      {UpdateFault::kOddSignature, false, true, "signature one digit short"},
      {UpdateFault::kSha256CaseChanged, false, false, "digest put in upper case after signing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    relay->set_update_fault(c.fault);
    Result<proto::Frame> holder = Error::internal("unset");
    const auto* info = check(holder);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(verifies(*info), c.signature_ok);
    EXPECT_EQ(info->sha256 == digest, c.digest_matches);
    if (c.fault == UpdateFault::kOddSignature) {
      // 128 digits less one: an odd count cannot be whole bytes.
      EXPECT_EQ(info->signature.size(), 127u);
    }
    if (c.fault == UpdateFault::kUppercaseSha256) {
      // Upper and lower case decode to the same bytes, so this offer still names the right file
      // although the text comparison above is false.
      EXPECT_EQ(crypto::hex_decode(info->sha256), crypto::hex_decode(digest));
    }
  }
}

TEST_F(UpdatesTest, InstallerFaults) {
  struct Case {
    UpdateFault fault;
    // Empty in all the rows: a damaged installer still arrives as a success, and only its size or
    // digest gives it away.
    std::optional<std::string> error;
    std::size_t size;
    // Needed beside size: one changed byte leaves 100,000 bytes, and only the digest differs.
    bool same_digest;
    const char* why;
  };
  const Case cases[] = {
      {UpdateFault::kShortPayload, std::nullopt, offer.file.size() - 1, false, "one byte short"},
      {UpdateFault::kDifferentBytes, std::nullopt, offer.file.size(), false, "one byte changed"},
      {UpdateFault::kNone, std::nullopt, offer.file.size(), true, "the installer as offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    relay->set_update_fault(c.fault);
    auto data = a->ask(msg::RelayUpdateGet{crypto::new_uuid_v4(), "linux"});
    ASSERT_NE(as<msg::RelayUpdateData>(data), nullptr);
    EXPECT_EQ(as<msg::RelayUpdateData>(data)->error, c.error);
    EXPECT_EQ(data->payload.size(), c.size);
    EXPECT_EQ(crypto::sha256_hex(data->payload) == crypto::sha256_hex(offer.file), c.same_digest);
  }
  // The last row left the fault at kNone, so the refusal comes from this error text alone.
  relay->set_update_error("installer withdrawn");
  auto refused = a->ask(msg::RelayUpdateGet{crypto::new_uuid_v4(), "linux"});
  ASSERT_NE(as<msg::RelayUpdateData>(refused), nullptr);
  EXPECT_EQ(as<msg::RelayUpdateData>(refused)->error, "installer withdrawn");
  EXPECT_TRUE(refused->payload.empty());
}

TEST_F(UpdatesTest, OtherKindAndNoAnswer) {
  relay->set_update_fault(UpdateFault::kOtherKind);
  const std::string id = crypto::new_uuid_v4();
  auto other = a->ask(msg::RelayUpdateCheck{id, "linux"});
  ASSERT_TRUE(other);
  ASSERT_NE(as<msg::RelayStatus>(other), nullptr) << msg::message_tag(other->message);
  EXPECT_EQ(as<msg::RelayStatus>(other)->id, id);

  relay->set_update_fault(UpdateFault::kNoAnswer);
  // Taken before the sends, because the check asked above is also a relay_update_check from dev-a
  // and could satisfy the wait below.
  const auto from = relay->mark();
  // send() rather than ask(), since no answer will come to wait for.
  ASSERT_TRUE(a->send(proto::Frame{msg::RelayUpdateGet{"unanswered", "linux"}, {}}));
  ASSERT_TRUE(a->send(proto::Frame{msg::RelayUpdateCheck{"unanswered-too", "linux"}, {}}));
  // The fault must stay set until the relay has received the later of the two frames. Cleared
  // sooner, it could let one of them be answered.
  ASSERT_TRUE(relay->wait_frame("dev-a", "relay_update_check", 10s, from));
  relay->set_update_fault(UpdateFault::kNone);
  Result<proto::Frame> holder = Error::internal("unset");
  ASSERT_NE(check(holder), nullptr);
  // The one info belongs to the check just answered; a reply to "unanswered-too" would make it
  // two. The first request of this test got a status, which does not count here.
  EXPECT_EQ(a->received("relay_update_info"), 1u);
  EXPECT_EQ(a->received("relay_update_data"), 0u);
}

// Answers of the other update kind, under the request's id.
TEST_F(UpdatesTest, CrossedKinds) {
  // One fault covers both directions: a check is answered with data and a get with info, so a
  // matching id does not prove a matching kind.
  relay->set_update_fault(UpdateFault::kCrossedKind);
  const std::string check_id = crypto::new_uuid_v4();
  auto data = a->ask(msg::RelayUpdateCheck{check_id, "linux"});
  ASSERT_NE(as<msg::RelayUpdateData>(data), nullptr);
  EXPECT_EQ(as<msg::RelayUpdateData>(data)->id, check_id);
  const std::string get_id = crypto::new_uuid_v4();
  auto info = a->ask(msg::RelayUpdateGet{get_id, "linux"});
  ASSERT_NE(as<msg::RelayUpdateInfo>(info), nullptr);
  EXPECT_EQ(as<msg::RelayUpdateInfo>(info)->id, get_id);
}

TEST_F(UpdatesTest, LargeInstaller) {
  // 40 * 1,048,576 = 41,943,040 bytes. The differing last byte shows whether the true end of the
  // file arrived.
  offer.file.assign(40u << 20, 0x5a);
  offer.file.back() = 0x01;
  relay->set_update_offer("linux", offer);
  auto data = a->ask(msg::RelayUpdateGet{crypto::new_uuid_v4(), "linux"}, 60s);
  ASSERT_TRUE(data) << data.error().detail();
  EXPECT_EQ(data->payload.size(), offer.file.size());
  EXPECT_EQ(data->payload, offer.file);
}

}  // namespace
}  // namespace qf::test
