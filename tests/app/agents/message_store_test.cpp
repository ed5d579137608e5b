// The agent inbox: numbering under concurrent pushes, the 500-item window,
// channels, the wait, and the agent's view of an item.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/agents/agents.h"
#include "support/eventually.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

using app::agents::AgentInboxState;
using app::agents::AgentInboxItem;
using namespace app::agents;

AgentInboxItem on(std::string channel, std::string text = "t") {
  AgentInboxItem item;
  item.id = "id-" + text;
  item.channel = std::move(channel);
  item.text = std::move(text);
  return item;
}

std::vector<std::uint64_t> seqs(const std::vector<AgentInboxItem>& items) {
  std::vector<std::uint64_t> out;
  for (const auto& i : items) out.push_back(i.seq);
  return out;
}

TEST(AgentInboxState, KeepsTheNewest500InOrder) {
  AgentInboxState inbox;
  for (int i = 0; i < 600; ++i) EXPECT_EQ(push_agent_inbox(inbox, on("default")), static_cast<std::uint64_t>(i + 1));
  const auto items = read_agent_inbox(inbox, "default", 0);
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(items.front().seq, 101u);
  EXPECT_EQ(items.back().seq, 600u);
  EXPECT_EQ(inbox.seq.load(), 600u);
  EXPECT_TRUE(read_agent_inbox(inbox, "default", 600).empty());
  EXPECT_EQ(seqs(read_agent_inbox(inbox, "default", 598)), (std::vector<std::uint64_t>{599, 600}));
}

TEST(AgentInboxState, KeepsAtMost32MiBOfTextsTheOldestGoingFirst) {
  AgentInboxState inbox;
  // Five texts of just under 8 MiB pass 32 MiB: the oldest goes.
  for (int i = 0; i < 5; ++i) {
    AgentInboxItem item = on("big", std::string(kMaxAgentTextBytes - 1'024, static_cast<char>('a' + i)));
    item.id = "big-" + std::to_string(i);
    push_agent_inbox(inbox, std::move(item));
  }
  auto held = [&] {
    std::uint64_t total = 0;
    for (const auto& item : read_agent_inbox(inbox, "*", 0)) total += agent_text_bytes(item);
    return total;
  };
  EXPECT_EQ(seqs(read_agent_inbox(inbox, "*", 0)), (std::vector<std::uint64_t>{2, 3, 4, 5}));
  EXPECT_LE(held(), kInboxTextBudgetBytes);

  // A short item still fits beside them; what else counts (a long channel)
  // counts too.
  push_agent_inbox(inbox, on("small", "ok"));
  EXPECT_EQ(seqs(read_agent_inbox(inbox, "*", 0)), (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
  AgentInboxItem named = on(std::string(kMaxAgentTextBytes, 'c'), "x");
  push_agent_inbox(inbox, std::move(named));
  EXPECT_EQ(seqs(read_agent_inbox(inbox, "*", 0)), (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));
  EXPECT_LE(held(), kInboxTextBudgetBytes);
}

TEST(AgentInboxState, ConcurrentPushesStandInNumberOrder) {
  AgentInboxState inbox;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) push_agent_inbox(inbox, on("c"));
    });
  }
  // A reader following its cursor meanwhile always finds the items in
  // number order, each above its cursor.
  std::uint64_t cursor = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cursor < 800 && std::chrono::steady_clock::now() < end) {
    for (const auto& item : read_agent_inbox(inbox, "*", cursor)) {
      EXPECT_GT(item.seq, cursor);
      cursor = item.seq;
    }
  }
  for (auto& t : threads) t.join();
  const auto items = read_agent_inbox(inbox, "*", 0);
  ASSERT_EQ(items.size(), 500u);
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].seq, 301 + i);
}

TEST(AgentInboxState, ChannelsMatchExactlyOrAll) {
  AgentInboxState inbox;
  push_agent_inbox(inbox, on("jobs"));
  push_agent_inbox(inbox, on("Jobs"));
  push_agent_inbox(inbox, on("default"));
  struct Case {
    const char* channel;
    std::vector<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"jobs", {1}}, {"Jobs", {2}}, {"default", {3}}, {"*", {1, 2, 3}}, {"**", {}}, {"job", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(seqs(read_agent_inbox(inbox, c.channel, 0)), c.want);
  }
}

TEST(AgentInboxState, WaitEndsOnItsChannelOnly) {
  TestRuntime runtime;
  AgentInboxState inbox;
  auto waiting = std::async(std::launch::async, [&] {
    return runtime.run(wait_agent_inbox(inbox, "jobs", 0, std::chrono::seconds(60)), std::chrono::seconds(60));
  });
  // Once the waiter registered, a push on another channel wakes it for
  // nothing: it must go on waiting rather than return empty.
  ASSERT_TRUE(eventually([&] { return inbox.signal.registered() > 0; }));
  push_agent_inbox(inbox, on("other"));
  push_agent_inbox(inbox, on("jobs", "wanted"));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto got = waiting.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "wanted");

  // Nothing arrives: the deadline ends the wait with nothing.
  EXPECT_TRUE(runtime.run(wait_agent_inbox(inbox, "none", 0, std::chrono::seconds(1))).empty());
  // Something already there: at once, whatever the wait.
  EXPECT_EQ(runtime.run(wait_agent_inbox(inbox, "jobs", 0, std::chrono::seconds(60)), std::chrono::seconds(30)).size(),
            1u);
}

TEST(AgentInboxState, ItemView) {
  AgentInboxItem item = on("jobs", "ping");
  item.seq = 7;
  item.from_device = "Bee";
  item.created_at = 5;
  EXPECT_EQ(json::to_compact(agent_item_json(item)),
            R"({"seq":7,"id":"id-ping","channel":"jobs","text":"ping","from_device":"Bee","created_at":5})");
  item.file_path = "/x/y";
  item.file_name = "y";
  item.file_size = 0;
  EXPECT_EQ(json::to_compact(agent_item_json(item)),
            R"({"seq":7,"id":"id-ping","channel":"jobs","text":"ping","from_device":"Bee","created_at":5,)"
            R"("file_path":"/x/y","file_name":"y","file_size":0})");
}

}  // namespace
}  // namespace qf::test
