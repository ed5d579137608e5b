// Runs and the discovery thread against a scripted responder: what a run
// asks of the responder, what reaches the sink, how runs end and are retried.
#include <gtest/gtest.h>

#include <atomic>

#include "app/discovery/discovery.h"
#include "core/log/log.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace qf::app::discovery {
namespace {

using namespace std::chrono_literals;
using qf::test::eventually;
using asio::ip::make_address;

// What the fake responder did, shared with the test.
struct ResponderLog {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<BrowseEvent> script;  // pushed when browsing starts
  bool close_after_script = false;
  std::optional<std::string> fail_at;  // "create", "register" or "browse"
  int created = 0;

  void add(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mu);
    return calls;
  }
};

class FakeResponder final : public Responder {
 public:
  explicit FakeResponder(ResponderLog& log) : log_(log) {}
  ~FakeResponder() override { log_.add("destroyed"); }
  void disable_address(const AdapterAddress& r) override { log_.add("disable " + r.addr.to_string()); }
  Result<void> register_service(const ServiceRegistration& s) override {
    log_.add("register " + s.instance + " " + s.host_label + " " + std::to_string(s.port));
    if (log_.fail_at == "register") return Error::invalid_argument("bad service");
    return {};
  }
  Result<void> browse(EventChannel& events) override {
    log_.add("browse");
    if (log_.fail_at == "browse") return Error::io("browse refused");
    for (auto& e : log_.script) events.push(e);
    if (log_.close_after_script) events.close();
    return {};
  }
  void shutdown() override { log_.add("shutdown"); }

 private:
  ResponderLog& log_;
};

ResponderFactory fake_factory(ResponderLog& log) {
  return [&log]() -> Result<std::unique_ptr<Responder>> {
    log.add("create");
    if (log.fail_at == "create") return Error::io("no sockets");
    ++log.created;
    return std::unique_ptr<Responder>(std::make_unique<FakeResponder>(log));
  };
}

class RecordingSink final : public DiscoverySink {
 public:
  SelfInfo self() override { return me; }
  void device_resolved(const FoundDevice& d) override {
    std::lock_guard l(mu);
    resolved.push_back(d);
  }
  void device_removed(std::string_view name) override {
    std::lock_guard l(mu);
    removed.emplace_back(name);
  }
  void run_ended() override { ++runs_ended; }
  void network_changed() override { changes_before_run.push_back(created()); }
  std::function<int()> created = [] { return 0; };

  SelfInfo me{"0b1c2d3e-4f50-4617-8899-aabbccddeeff", "Laptop", "linux", 47845};
  std::mutex mu;
  std::vector<FoundDevice> resolved;
  std::vector<std::string> removed;
  std::atomic<int> runs_ended{0};
  // For each change told, how many runs had started by then (the thread
  // tells the sink, so no lock).
  std::vector<int> changes_before_run;
};

// Clocks that advance 2 s per reading pair and a fixed address list.
Environment quiet_environment(std::vector<AdapterAddress> adapters = {}) {
  auto mono = std::make_shared<std::atomic<std::int64_t>>(0);
  Environment env;
  env.monotonic = [mono] { return std::chrono::nanoseconds(mono->fetch_add(1'000'000'000)); };
  env.wall = [mono] { return std::chrono::nanoseconds(1'700'000'000'000'000'000 + mono->load()); };
  env.local_ips = [] { return std::vector<std::string>{"192.168.1.4"}; };
  env.adapters = [adapters] { return adapters; };
  env.primary = [] { return std::nullopt; };
  return env;
}

Timing fast_timing() {
  Timing t;
  t.event_wait = 1ms;
  t.retry_pause = 20ms;
  return t;
}

ResolvedEvent resolved(std::string id, std::vector<std::string> addrs) {
  ResolvedEvent ev;
  ev.full_name = full_service_name(id);
  ev.txt = {parse_txt_string("id=" + id), parse_txt_string("name=Desk")};
  for (const auto& a : addrs) ev.addrs.push_back(make_address(a));
  ev.port = 47845;
  return ev;
}

TEST(Run, RegistersBrowsesAndHandsEventsToTheSink) {
  ResponderLog log;
  RecordingSink sink;
  log.script = {resolved("peer-1", {"10.0.0.7", "169.254.3.3", "192.168.1.9"}),
                resolved(sink.me.id, {"192.168.1.4"}),  // ourselves
                resolved("peer-2", {"fe80::1"}),        // nothing usable
                RemovedEvent{full_service_name("peer-1")}};
  log.close_after_script = true;
  auto env = quiet_environment({{"docker0", make_address("172.17.0.1"), 3}, {"eth0", make_address("192.168.1.4"), 2},
                                {"eth0", make_address("192.168.56.3"), 2}});

  auto reason = run_mdns_session(fake_factory(log), sink, env, fast_timing());
  ASSERT_TRUE(reason.has_value()) << reason.error().detail();
  EXPECT_EQ(*reason, kBrowseStopped);
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"create", "disable 172.17.0.1", "disable 192.168.56.3",
                                                      "register 0b1c2d3e-4f50-4617-8899-aabbccddeeff "
                                                      "marlicot-0b1c2d3e 47845",
                                                      "browse", "shutdown", "destroyed"}));
  ASSERT_EQ(sink.resolved.size(), 1u);
  EXPECT_EQ(sink.resolved[0].id, "peer-1");
  EXPECT_EQ(socket_addr_texts(sink.resolved[0]), (std::vector<std::string>{"192.168.1.9:47845", "10.0.0.7:47845"}));
  EXPECT_EQ(sink.removed, (std::vector<std::string>{"peer-1._marlicot._tcp.local."}));
}

TEST(Run, FailuresEndTheRunWithTheResponderError) {
  struct Case {
    std::string fail_at;
    std::string name;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string reg = "register 0b1c2d3e-4f50-4617-8899-aabbccddeeff marlicot-0b1c2d3e 47845";
  const std::vector<Case> cases = {
      {"create", "Laptop", "no sockets", {"create"}},
      // Released without a shutdown request.
      {"register", "Laptop", "bad service", {"create", reg, "destroyed"}},
      {"browse", "Laptop", "browse refused", {"create", reg, "browse", "destroyed"}},
      // A name too long for one TXT entry never reaches the responder.
      {"", std::string(300, 'n'), "TXT entry \"name\"", {"create", "destroyed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at + " " + c.error);
    ResponderLog log;
    if (!c.fail_at.empty()) log.fail_at = c.fail_at;
    RecordingSink sink;
    sink.me.name = c.name;
    auto r = run_mdns_session(fake_factory(log), sink, quiet_environment(), fast_timing());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().detail().find(c.error), std::string::npos) << r.error().detail();
    EXPECT_EQ(log.snapshot(), c.calls);
  }
}

TEST(Run, NetworkChangeEndsTheRun) {
  ResponderLog log;
  RecordingSink sink;
  auto env = quiet_environment();
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The snapshot, then two unchanged passes, then a new address.
  env.local_ips = [calls] {
    return ++*calls < 4 ? std::vector<std::string>{"192.168.1.4"}
                        : std::vector<std::string>{"192.168.1.4", "10.0.0.9"};
  };
  env.monotonic = [calls] { return std::chrono::nanoseconds(0); };
  auto r = run_mdns_session(fake_factory(log), sink, env, fast_timing());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kNetworkChanged);
  EXPECT_EQ(*calls, 4);
}

TEST(Thread, FailedRunIsLoggedAndRetriedAfterThePause) {
  qf::test::LogCapture capture("discovery", "%v");
  ResponderLog log;
  log.fail_at = "create";
  RecordingSink sink;
  Timing timing = fast_timing();
  timing.retry_pause = 200ms;
  DiscoveryThread thread(fake_factory(log), sink, quiet_environment(), timing);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(eventually([&] { return sink.runs_ended >= 2; }));
  auto elapsed = std::chrono::steady_clock::now() - started;
  thread.stop();
  // The notifier is woken after each pause, not before it.
  EXPECT_GE(elapsed, 400ms);
  auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "mDNS error: no sockets — retrying in 10 s (devices can still be added by IP)");
}

TEST(Thread, RestartsAtOnceAndLogsTheReason) {
  qf::test::LogCapture capture("discovery", "%v");
  ResponderLog log;
  log.close_after_script = true;
  RecordingSink sink;
  DiscoveryThread thread(fake_factory(log), sink, quiet_environment(), fast_timing());
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(eventually([&] { return sink.runs_ended >= 3; }));
  thread.stop();
  EXPECT_GE(log.created, 3);  // a new responder for every run
  auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "restarting mDNS: browse stopped");
}

// Each run starts with the addresses of its row: the sink hears of a
// change when a run starts on addresses other than those the last run with
// any started on, and never of the first run's.
TEST(Thread, TellsTheSinkWhenARunStartsOnOtherAddresses) {
  const std::vector<std::vector<std::string>> runs = {
      {"192.168.1.4"},
      {"192.168.1.4"},                // unchanged
      {},                             // none for a while: nothing to compare
      {"192.168.1.4"},                // the same address back
      {"10.0.0.9"},                   // another network: told before run 5
      {"10.0.0.9"},
      {"10.0.0.9", "192.168.56.1"},   // one more adapter: told before run 7
  };
  ResponderLog log;
  log.close_after_script = true;  // every run ends at once
  RecordingSink sink;
  sink.created = [&log] {
    std::lock_guard l(log.mu);
    return log.created;
  };
  auto env = quiet_environment();
  env.local_ips = [&log, &runs] {
    std::lock_guard l(log.mu);
    return runs[std::min<std::size_t>(static_cast<std::size_t>(log.created), runs.size() - 1)];
  };
  DiscoveryThread thread(fake_factory(log), sink, env, fast_timing());
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(eventually([&] { return sink.runs_ended >= static_cast<int>(runs.size()) + 2; }));
  thread.stop();
  EXPECT_EQ(sink.changes_before_run, (std::vector<int>{4, 6}));
}

TEST(Thread, StopEndsAQuietRun) {
  ResponderLog log;
  RecordingSink sink;
  Timing timing;  // the real 2 s wait
  timing.event_wait = 50ms;
  auto env = quiet_environment();
  env.monotonic = [] { return std::chrono::nanoseconds(0); };
  DiscoveryThread thread(fake_factory(log), sink, env, timing);
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(eventually([&] { return log.snapshot().size() >= 3; }));  // create, register, browse
  thread.stop();
  auto calls = log.snapshot();
  EXPECT_EQ(calls.back(), "destroyed");
  EXPECT_EQ(calls[calls.size() - 2], "shutdown");
}

}  // namespace
}  // namespace qf::app::discovery
