// Test helpers for the control channel: a blocking line client over TCP on
// 127.0.0.1, "control.json" read back, and a device whose control channel
// serves a scripted dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control/control.h"
#include "support/test_device.h"

namespace qf::test {

using namespace std::chrono_literals;

// One TCP connection to 127.0.0.1:port, read and written from the test
// thread. Every wait is bounded.
class LineClient {
 public:
  explicit LineClient(std::uint16_t port);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all bytes; false when the connection refused them.
  bool send(std::string_view bytes);
  // Ends our sending direction (the server sees the end of the stream).
  void shut_write();
  // The next line, its LF included; none when the server closed the
  // connection (or the time ran out: `timed_out` tells which).
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s, bool* timed_out = nullptr);
  // True when the server closed the connection with nothing more to read.
  bool closed_by_server(std::chrono::milliseconds limit = 5s);

 private:
  int fd_ = -1;
  std::string pending_;
};

// "control.json" of a data folder, parsed; port 0 when unreadable.
app::control::ControlInfo read_control_info(const std::filesystem::path& data_dir);

// A request line (LF included) with this token and method; `extra` is put
// before the closing brace, e.g. R"(,"params":null)".
std::string request_line(std::string_view token, std::string_view method, std::string_view extra = {});

// What the scripted dispatcher saw, in order.
struct DispatchLog {
  std::mutex mu;
  std::vector<std::string> methods;
  std::size_t count() {
    std::lock_guard lock(mu);
    return methods.size();
  }
};

// Answers "fail" with the failure "boom", "slow:<ms>" after that many
// milliseconds, throws at "throw", and answers everything else at once
// with {"method": name} plus "params": the parameters when there are any.
app::control::ControlDispatcher scripted_dispatcher(std::shared_ptr<DispatchLog> log);

}  // namespace qf::test
