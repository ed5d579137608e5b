#include "core/protocol/grow_buffer.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qf::proto::GrowBuffer;
constexpr size_t kMiB = 1u << 20;

uint8_t pattern_byte(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 13)); }

// Fills the buffer step by step as a frame reader does; after each step the
// capacity must be exactly as expected (never more than twice what is held,
// or 1 MiB at the start, never past the limit), and every byte written so far
// must have survived the moves between heap blocks and memory mappings.
TEST(GrowBuffer, CapacityFollowsTheBytesHeldAndKeepsThem) {
  struct Step {
    size_t want;       // asked of room()
    size_t limit;      // the announced total
    size_t capacity;   // expected after room()
  };
  struct Case {
    const char* why;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a small JSON section takes its own size, not the first step",
       {{200, 200, 200}}},
      {"a huge announcement allocates only the first step",
       {{64 * 1024, 256 * kMiB, kMiB}}},
      {"capacity doubles with what arrived and stops at the total",
       {{kMiB, 3 * kMiB + 5, kMiB},
        {kMiB, 3 * kMiB + 5, 2 * kMiB},
        {kMiB, 3 * kMiB + 5, 3 * kMiB + 5},
        {5, 3 * kMiB + 5, 3 * kMiB + 5}}},
      {"pieces that do not line up with the steps",
       {{65'537, 6 * kMiB, kMiB},
        {kMiB, 6 * kMiB, kMiB},
        {kMiB, 6 * kMiB, 2 * kMiB},
        {65'537, 6 * kMiB, 4 * kMiB},
        {3 * kMiB, 6 * kMiB, 4 * kMiB},
        {3 * kMiB, 6 * kMiB, 6 * kMiB}}},
      {"a heap block that grows into a mapping keeps its bytes",
       {{1000, 1000, 1000}, {kMiB, 3 * kMiB, kMiB + 1000}, {kMiB, 3 * kMiB, 2 * kMiB + 2000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    GrowBuffer buf;
    for (const auto& step : c.steps) {
      auto room = buf.room(step.want, step.limit);
      EXPECT_EQ(buf.capacity(), step.capacity);
      ASSERT_GE(room.size(), 1u);
      ASSERT_LE(room.size(), step.want);
      ASSERT_EQ(room.data(), buf.data() + buf.size());
      for (size_t i = 0; i < room.size(); ++i) room[i] = pattern_byte(buf.size() + i);
      buf.commit(room.size());
    }
    for (size_t i = 0; i < buf.size(); ++i) {
      if (buf.data()[i] != pattern_byte(i)) FAIL() << "byte " << i << " changed";
    }
  }
}

TEST(GrowBuffer, MovesHandOverTheBlock) {
  GrowBuffer a;
  auto room = a.room(3 * kMiB, 3 * kMiB);
  std::memset(room.data(), 0x7e, room.size());
  a.commit(room.size());
  GrowBuffer b(std::move(a));
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  GrowBuffer c;
  c.room(10, 10);
  c = std::move(b);
  ASSERT_EQ(c.size(), kMiB);
  EXPECT_EQ(c.data()[kMiB - 1], 0x7e);
}

}  // namespace
