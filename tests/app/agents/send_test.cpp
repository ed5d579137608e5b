// The agent channel between devices in one process on loopback: sending
// through the control method, delivery and refusals, the choice of devices,
// the groups' agents switch on both sides.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/agents/agents.h"
#include "app/control/control.h"
#include "app/groups/groups.h"
#include "core/crypto/sha256.h"
#include "support/json_text.h"
#include "support/relay_router.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

namespace fs = std::filesystem;
using namespace app::agents;

app::transport::Timings roomy_timings() {
  auto t = short_timings();
  t.exchange = 20s;  // large payloads are sealed and sent on a busy machine
  t.inbound_read = 20s;
  return t;
}

class AgentSend : public ::testing::Test {
 protected:
  AgentSend() {
    for (TestDevice* d : {&a, &b, &c}) {
      d->install_groups();
      d->listen();
      app::agents::install(d->handle());
    }
  }
  // "send" on A, through the dispatcher as the control channel runs it; the
  // result as written, or "error: …".
  std::string send(std::string_view params) {
    const json::Value p = parse_json(params);
    auto outcome = runtime.run(app::control::dispatch_control_method(a.handle(), "send", &p), 60s);
    if (!outcome) return "error: " + outcome.error();
    // The id is fresh each time: shown as "ID".
    json::Value v = *outcome;
    for (auto& m : v.as_object()) {
      if (m.key == "id") m.value = json::Value::string("ID");
    }
    return json::to_compact_sorted(v);
  }
  std::vector<app::agents::AgentInboxItem> inbox_of(TestDevice& d, const char* channel = "*") {
    return read_agent_inbox(app::agents::agent_inbox(*d.state), channel, 0);
  }

  TestRuntime runtime;
  RelayRouter router;  // outlives the devices that join it
  TestDevice a{runtime, kIdA, "Alpha", roomy_timings()};
  TestDevice b{runtime, kIdB, "Bee", roomy_timings()};
  TestDevice c{runtime, kIdC, "Cee", roomy_timings()};
};

TEST_F(AgentSend, ReachesTheOtherDeviceAndKeepsAnOwnCopy) {
  make_shared_group("g", "G", {&a, &b});
  const fs::path file = a.folder.write("report?.pdf", "PDF-bytes");
  EXPECT_EQ(send(fmt::format(R"({{"channel":"jobs","text":"ping","file_path":"{}"}})", file.string())),
            R"({"delivered":["Bee"],"failed":[],"id":"ID","queued":[]})");

  const auto got = inbox_of(b, "jobs");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "ping");
  EXPECT_EQ(got[0].from_device, "Alpha");
  EXPECT_EQ(got[0].file_name, "report?.pdf");
  EXPECT_EQ(got[0].file_size, 9u);
  const fs::path saved = b.folder / "inbox" / (got[0].id.substr(0, 8) + "-report_.pdf");
  EXPECT_EQ(got[0].file_path, saved.string());
  std::ifstream in(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PDF-bytes");
  EXPECT_TRUE(inbox_of(b, "default").empty());

  const auto own = inbox_of(a, "jobs");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].id, got[0].id);
  EXPECT_EQ(own[0].from_device, "Alpha");
  EXPECT_EQ(own[0].file_path, file.string()) << "the sender's copy points at the agent's file";

  // A text of spaces is a message; nothing at all is not.
  EXPECT_EQ(send(R"({"text":"  "})"), R"({"delivered":["Bee"],"failed":[],"id":"ID","queued":[]})");
  EXPECT_EQ(send(R"({"text":""})"), "error: нужен text и/или file_path");
  EXPECT_TRUE(send(R"({"file_path":"/nonexistent/f"})").starts_with("error: файл /nonexistent/f: "));
}

TEST_F(AgentSend, DeviceNamesTheTargets) {
  make_shared_group("g", "G", {&a, &b, &c});
  struct Case {
    std::string device;
    std::string want;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"", R"({"delivered":["Bee","Cee"],"failed":[],"id":"ID","queued":[]})", "every device"},
      {R"(,"device":"bEE")", R"({"delivered":["Bee"],"failed":[],"id":"ID","queued":[]})", "a name in other ASCII case"},
      {fmt::format(R"(,"device":"{}")", kIdC), R"({"delivered":["Cee"],"failed":[],"id":"ID","queued":[]})", "an id"},
      {R"(,"device":"ALPHA")", R"({"delivered":[],"failed":[],"id":"ID","queued":[]})", "this device's own name"},
      {R"(,"device":"Nobody")", "error: устройство «Nobody» не найдено в ваших группах — см. marlicot_status",
       "no such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::uint64_t before = app::agents::agent_inbox(*a.state).seq.load();
    EXPECT_EQ(send(R"({"text":"t")" + c.device + "}"), c.want);
    EXPECT_EQ(app::agents::agent_inbox(*a.state).seq.load(), before + 1) << "the own copy is kept in every case";
  }
  EXPECT_EQ(inbox_of(b).size(), 2u);
  EXPECT_EQ(inbox_of(c).size(), 2u);
}

TEST_F(AgentSend, RefusalsAndTheAgentsSwitch) {
  EXPECT_EQ(send(R"({"text":"alone"})"), R"({"delivered":[],"failed":[],"id":"ID","queued":[]})") << "no other devices";

  make_shared_group("g", "G", {&a, &b});
  b.state->agent_access = false;
  EXPECT_EQ(send(R"({"text":"t"})"),
            R"({"delivered":[],"failed":["Bee: доступ ИИ-агентов выключен на получателе"],"id":"ID","queued":[]})");
  b.state->agent_access = true;

  // B has agents off for the group: it refuses what comes through it.
  b.state->config.lock()->groups[0].agents = false;
  EXPECT_EQ(send(R"({"text":"t"})"),
            R"({"delivered":[],"failed":["Bee: на «Bee» ИИ-агенты для группы «G» выключены"],"id":"ID","queued":[]})");
  EXPECT_TRUE(inbox_of(b).empty());

  // A has agents off for the group: B is not sent to at all.
  a.state->config.lock()->groups[0].agents = false;
  EXPECT_EQ(send(R"({"text":"t"})"), R"({"delivered":[],"failed":[],"id":"ID","queued":[]})");
  EXPECT_EQ(send(R"({"text":"t","device":"Bee"})"),
            "error: устройство «Bee» не найдено в ваших группах — см. marlicot_status");

  // Another group with agents on, shared by both, carries it again.
  make_shared_group("g2", "G2", {&a, &b});
  EXPECT_EQ(send(R"({"text":"t"})"), R"({"delivered":["Bee"],"failed":[],"id":"ID","queued":[]})");
  EXPECT_EQ(inbox_of(b).size(), 1u);
}

TEST_F(AgentSend, TextsPastTheLimitAreRefusedAtBothEnds) {
  make_shared_group("g", "G", {&a, &b});
  const std::string longest(kMaxAgentTextBytes, 'l');
  EXPECT_EQ(send(R"({"text":")" + longest + R"(x"})"), "error: текст больше 8 МБ");
  EXPECT_EQ(app::agents::agent_inbox(*a.state).seq.load(), 0u) << "no own copy";
  EXPECT_EQ(send(R"({"text":")" + longest + R"("})"), R"({"delivered":["Bee"],"failed":[],"id":"ID","queued":[]})");
  ASSERT_EQ(inbox_of(b).size(), 1u);
  EXPECT_EQ(inbox_of(b)[0].text.size(), longest.size());

  // A sender that does not check is told by the receiver; its report would
  // read "Bee: текст больше 8 МБ".
  const std::string too_long = longest + "x";
  msg::AgentMeta meta;
  meta.id = "unchecked";
  meta.channel = "default";
  meta.text_len = too_long.size();
  meta.sha256 = crypto::sha256_hex(too_long);
  auto frame = std::make_shared<const proto::Frame>(
      proto::Frame{msg::Agent{a.state->me, meta}, crypto::Bytes(too_long.begin(), too_long.end())});
  auto targets = app::groups::collect_agent_targets(*a.state);
  ASSERT_EQ(targets.size(), 1u);
  auto sent = runtime.run(app::groups::sealed_send(a.handle(), targets[0], frame), 60s);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "текст больше 8 МБ");
  EXPECT_EQ(inbox_of(b).size(), 1u);
}

TEST_F(AgentSend, LargePayloadsReachEveryDevice) {
  make_shared_group("g", "G", {&a, &b, &c});
  const std::string big((kSequentialSendBytes) + 1024, 'z');
  const fs::path file = a.folder.write("big.bin", big);
  EXPECT_EQ(send(fmt::format(R"({{"file_path":"{}"}})", file.string())),
            R"({"delivered":["Bee","Cee"],"failed":[],"id":"ID","queued":[]})");
  for (TestDevice* d : {&b, &c}) {
    const auto got = inbox_of(*d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].file_size, big.size());
    EXPECT_EQ(got[0].text, "");
  }
}

// A message the relay keeps for a device that is away has not reached it:
// reported as queued, not delivered.
TEST_F(AgentSend, WhatTheRelayKeepsIsQueuedNotDelivered) {
  a.join_relay(router);
  make_shared_group("g", "G", {&a, &b, &c});
  b.stop();
  router.answer_requests_to(kIdB, RelayRouter::queued());
  EXPECT_EQ(send(R"({"text":"later"})"), R"({"delivered":["Cee"],"failed":[],"id":"ID","queued":["Bee"]})");
  ASSERT_FALSE(router.requests().empty());
  EXPECT_TRUE(router.requests().back().queue) << "an agent message asks to be kept";
}

}  // namespace
}  // namespace qf::test
