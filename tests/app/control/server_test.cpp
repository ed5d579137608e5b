// Starting the control channel: the port, "control.json", the token, and
// what a start that cannot write its file leaves behind.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <vector>

#include "support/eventually.h"

#include "app/control/method_support.h"
#include "control_client.h"

namespace qf::test {
namespace {

using app::control::start_control_server;

// A socket listening on 127.0.0.1 at a port the system picked.
struct TakenPort {
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot take a port");
    }
    port = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

std::string reply_to(std::uint16_t port, const std::string& line) {
  LineClient client(port);
  if (!client.connected()) return "not connected";
  client.send(line);
  return client.read_line().value_or("no reply");
}

class ControlServer : public ::testing::Test {
 protected:
  Result<void> start() { return device.app_runtime->block_on(start_control_server(device.handle())); }
  std::filesystem::path info_path() const { return device.folder.path() / "control.json"; }

  TestRuntime runtime;
  TestDevice device{runtime, "11111111-1111-4111-8111-111111111111", "A"};
};

TEST_F(ControlServer, WritesPortAndFreshTokenOwnerOnly) {
  device.options.control_port = 0;
  device.state->agent_access = true;
  ASSERT_TRUE(start());

  const std::string text = read_file(info_path());
  // Compact, "port" first, no final line break; two v4 UUIDs without hyphens.
  const std::regex form(R"re(\{"port":([1-9][0-9]{0,4}),"token":"([0-9a-f]{64})"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  const std::string token = m[2];
  EXPECT_EQ(token[12], '4');
  EXPECT_EQ(token[32 + 12], '4');
  EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);
  EXPECT_NE(token.substr(0, 32), token.substr(32));

  struct stat st {};
  ASSERT_EQ(::stat(info_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the token";

  // The product dispatcher behind it: the token first, then the access
  // switch, then the method name.
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  const std::string wrong(64, '0');
  EXPECT_EQ(reply_to(port, request_line(token, "Status")), R"({"error":"unknown method Status","ok":false})" "\n");
  device.state->agent_access = false;
  EXPECT_EQ(reply_to(port, request_line(token, "Status")),
            R"({"error":")" + std::string(app::control::kAgentAccessOffText) + R"(","ok":false})" "\n");
  EXPECT_EQ(reply_to(port, request_line(wrong, "nope")), R"({"error":"bad token","ok":false})" "\n");
}

TEST_F(ControlServer, BusyPortFallsBackAndAnEarlierTokenIsRefused) {
  TakenPort taken;
  device.options.control_port = taken.port;
  ASSERT_TRUE(start());
  const auto first = read_control_info(device.folder.path());
  ASSERT_NE(first.port, 0);
  EXPECT_NE(first.port, taken.port);

  // A second start while the first still listens on its port: as after a
  // restart, the file names the new port and the new token only.
  device.options.control_port = first.port;
  ASSERT_TRUE(start());
  const auto second = read_control_info(device.folder.path());
  EXPECT_NE(second.port, first.port);
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(reply_to(second.port, request_line(first.token, "x")), R"({"error":"bad token","ok":false})" "\n");
  EXPECT_EQ(reply_to(first.port, request_line(second.token, "x")), R"({"error":"bad token","ok":false})" "\n");
}

TEST_F(ControlServer, ReplacesAnOlderFileAndRestrictsIt) {
  write_file(info_path(), R"({"port":1,"token":")" + std::string(200, 'a') + "\"}\n");
  ASSERT_EQ(::chmod(info_path().c_str(), 0644), 0);
  device.options.control_port = 0;
  ASSERT_TRUE(start());
  const auto info = read_control_info(device.folder.path());
  EXPECT_EQ(read_file(info_path()), app::control::control_info_json(info)) << "the old bytes must be gone";
  struct stat st {};
  ASSERT_EQ(::stat(info_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlServer, UnwritableFileFailsTheStartAndNothingListens) {
  std::filesystem::create_directory(info_path());
  std::uint16_t port = 0;
  {
    TakenPort probe;  // a port that was free a moment ago
    port = probe.port;
  }
  device.options.control_port = port;
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().detail().find("Is a directory"), std::string::npos) << started.error().detail();
  EXPECT_EQ(device.app_runtime->task_count(), 0u);
  EXPECT_FALSE(LineClient(port).connected()) << "the listener must be closed again";
}

// A file left after the run would send the tool server to a port another
// program may own by then; a newer start's file must survive the old one.
TEST_F(ControlServer, StopRemovesTheFileUnlessALaterStartReplacedIt) {
  device.options.control_port = 0;
  ASSERT_TRUE(start());
  ASSERT_TRUE(std::filesystem::exists(info_path()));
  device.app_runtime->shutdown();
  EXPECT_FALSE(std::filesystem::exists(info_path()));

  TestDevice other{runtime, "22222222-2222-4222-8222-222222222222", "B"};
  other.options.control_port = 0;
  const auto path = other.folder.path() / "control.json";
  ASSERT_TRUE(other.app_runtime->block_on(start_control_server(other.handle())));
  const std::string replaced = R"({"port":1,"token":")" + std::string(64, 'b') + "\"}";
  write_file(path, replaced);
  other.app_runtime->shutdown();
  EXPECT_EQ(read_file(path), replaced);
}

TEST_F(ControlServer, ConnectionsBeyondTheCapAreClosedUntilOneEnds) {
  device.options.control_port = 0;
  device.state->agent_access = true;
  ASSERT_TRUE(start());
  const auto info = read_control_info(device.folder.path());
  std::vector<std::unique_ptr<LineClient>> open;
  for (std::size_t i = 0; i < app::control::kMaxControlConnections; ++i) {
    open.push_back(std::make_unique<LineClient>(info.port));
    ASSERT_TRUE(open.back()->send(request_line(info.token, "nope")));
    // A reply shows the connection is being served (and counted).
    ASSERT_TRUE(open.back()->read_line().has_value()) << i;
  }
  LineClient refused(info.port);
  refused.send(request_line(info.token, "nope"));
  EXPECT_TRUE(refused.closed_by_server()) << "one connection past the cap";

  open.front().reset();
  EXPECT_TRUE(eventually([&] {
    LineClient again(info.port);
    again.send(request_line(info.token, "nope"));
    return again.read_line(2s).has_value();
  })) << "a freed place is taken again";
}

// Connections that never send a byte must not keep agents out for the rest
// of the run: the first line's limit frees their places.
TEST_F(ControlServer, SilentConnectionsAtTheCapGiveWayAfterTheFirstLineLimit) {
  device.options.control_port = 0;
  device.options.timings.control_first_line_limit = 3s;
  device.state->agent_access = true;
  ASSERT_TRUE(start());
  const auto info = read_control_info(device.folder.path());
  const std::size_t tasks_before = device.app_runtime->task_count();
  std::vector<std::unique_ptr<LineClient>> silent;
  for (std::size_t i = 0; i < app::control::kMaxControlConnections; ++i) {
    silent.push_back(std::make_unique<LineClient>(info.port));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // Every one of them is being served, so the cap is reached.
  ASSERT_TRUE(eventually([&] {
    return device.app_runtime->task_count() == tasks_before + app::control::kMaxControlConnections;
  }));
  for (std::size_t i = 0; i < silent.size(); ++i) ASSERT_TRUE(silent[i]->closed_by_server(60s)) << i;
  LineClient agent(info.port);
  ASSERT_TRUE(agent.send(request_line(info.token, "nope")));
  EXPECT_EQ(agent.read_line(20s).value_or("none"), R"({"error":"unknown method nope","ok":false})" "\n");
}

}  // namespace
}  // namespace qf::test
