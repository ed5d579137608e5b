// Relay frames as bytes written out by hand: the head (magic, version, the
// two big-endian lengths) and the JSON exactly as the message tables give
// it. The relay and the client share one codec; these bytes are what keeps
// a fault shared by both from passing unnoticed.
#include "fixture.h"

namespace qf::test {
namespace {

crypto::Bytes golden_bytes_of(std::initializer_list<std::uint8_t> head, std::string_view json, std::string_view payload = {}) {
  crypto::Bytes out(head);
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

const std::string kGoldenRoom = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct GoldenFrame {
  proto::Frame frame;
  crypto::Bytes bytes;
  const char* why;
};

std::vector<GoldenFrame> golden_frames() {
  return {
      {proto::Frame{msg::RelayLogin{"dev-a", "s3cret", 1}, {}},
       golden_bytes_of({'M', 'R', 'L', 'C', 2, 0, 0, 0, 72, 0, 0, 0, 0, 0, 0, 0, 0},
                R"({"type":"relay_login","device_id":"dev-a","secret":"s3cret","version":1})"),
       "login: 72 bytes of JSON, no payload"},
      {proto::Frame{msg::RelayDeliver{"dev-a", "id-1", std::nullopt}, {'x', 'y', 'z'}},
       golden_bytes_of({'M', 'R', 'L', 'C', 2, 0, 0, 0, 67, 0, 0, 0, 0, 0, 0, 0, 3},
                R"({"type":"relay_deliver","from":"dev-a","id":"id-1","reply_to":null})", "xyz"),
       "deliver: reply_to written as null, 3 payload bytes"},
      {proto::Frame{msg::RelayPairJoin{"id-2", kGoldenRoom}, {}},
       golden_bytes_of({'M', 'R', 'L', 'C', 2, 0, 0, 0, 112, 0, 0, 0, 0, 0, 0, 0, 0},
                R"({"type":"relay_pair_join","id":"id-2","room":")" + kGoldenRoom + R"("})"),
       "room join: id before room"},
      {proto::Frame{msg::RelayWelcome{0}, {}},
       golden_bytes_of({'M', 'R', 'L', 'C', 2, 0, 0, 0, 35, 0, 0, 0, 0, 0, 0, 0, 0}, R"({"type":"relay_welcome","queued":0})"),
       "welcome"},
  };
}

TEST(RelayGoldenFrames, CodecWritesAndReadsTheHandWrittenBytes) {
  for (const auto& g : golden_frames()) {
    SCOPED_TRACE(g.why);
    auto written = proto::encode_frame(g.frame);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, g.bytes);
    auto read = proto::decode_frame(g.bytes);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, g.frame);
  }
}

// The relay takes hand-written bytes and hands the payload on untouched.
TEST_F(RelayTest, HandWrittenFramesOnTheWire) {
  auto a = connection();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->send_raw(golden_frames()[0].bytes));
  auto welcome = a->next();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(encoded(*welcome), golden_frames()[3].bytes);

  auto b = device("dev-b");
  ASSERT_TRUE(b);
  const std::string_view inner = "any bytes at all: the relay does not look inside";
  ASSERT_TRUE(a->send_raw(golden_bytes_of({'M', 'R', 'L', 'C', 2, 0, 0, 0, 76, 0, 0, 0, 0, 0, 0, 0, 48},
                                   R"({"type":"relay_send","to":"dev-b","id":"id-1","reply_to":null,"queue":false})",
                                   inner)));
  auto got = b->next("relay_deliver");
  ASSERT_TRUE(got);
  EXPECT_EQ(encoded(*got), golden_bytes_of({'M', 'R', 'L', 'C', 2, 0, 0, 0, 67, 0, 0, 0, 0, 0, 0, 0, 48},
                                    R"({"type":"relay_deliver","from":"dev-a","id":"id-1","reply_to":null})", inner));

  // A join by hand: the relay answers under the hand-written id.
  ASSERT_TRUE(a->send_raw(golden_frames()[2].bytes));
  auto peer = a->next("relay_pair_peer");
  ASSERT_NE(as<msg::RelayPairPeer>(peer), nullptr);
  EXPECT_EQ(as<msg::RelayPairPeer>(peer)->id, "id-2");
}

}  // namespace
}  // namespace qf::test
