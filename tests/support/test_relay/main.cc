// The test relay as a process, for process-level tests: it prints one JSON
// line {"port", "fingerprint", "update_key"} on standard output once it
// listens, then serves until its standard input closes or it gets SIGTERM
// (or SIGINT). Test-only: built under tests/, never installed. Kept out of
// the test support library by its extension, since that library gathers
// every *.cpp below tests/support.
//
//   qf_test_relay [--bind 127.0.0.1] [--port 0] [--tls both|1.2|1.3]
//                 [--cert good|unrelated|expired|reissued|intermediate]
//                 [--ack-interval-ms N] [--answer-acks on|off] [--pow-bits N]
//                 [--queue-bytes N]
//                 [--offer PLATFORM:VERSION:FILE]...
//                 [--register NICK:SEED_HEX]...
//                 [--record FILE]
//
// --queue-bytes bounds the bytes the relay holds for each offline device
// (0: it holds nothing; a send asking for it is refused with "queue full").
//
// --record appends one JSON line per frame a device sends to another through
// the relay (relay_send), as it arrives: {"from", "to", "id", "reply_to" (or
// null), "queue", "payload" (Base64)}. Each line is flushed at once, so a
// test can follow the file while the relay runs.
//
// Lines on standard input act as a hostile relay would, each answered by
// one JSON line on standard output once it is done ({"ok": true} or
// {"ok": false, "error": text}):
//   flood DEVICE COUNT  stop reading DEVICE's session (it reads at most one
//                       more frame) and queue COUNT deliveries to it, each
//                       from a made-up sender with a sealed envelope of a
//                       made-up group;
//   unwritten DEVICE    how many frames queued for DEVICE's session the
//                       relay has not begun to write: {"ok", "unwritten"};
//   cut DEVICE          close DEVICE's session now, dropping what is still
//                       queued for it, and read its next session again.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <system_error>
#include <vector>

#include "core/account/account_keys.h"
#include "core/account/reserved_nicks.h"
#include "core/crypto/encoding.h"
#include "core/protocol/frame.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "support/test_relay/test_relay.h"
#include "support/thread_count.h"

namespace {

bool parse_u64(const std::string& text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

struct Offer {
  std::string platform;
  qf::test::UpdateOffer offer;
};

// "PLATFORM:VERSION:FILE": the installer is the file's bytes, named after it.
bool parse_offer(const std::string& text, Offer& out, std::string& error) {
  const auto first = text.find(':');
  const auto second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) {
    error = "--offer wants PLATFORM:VERSION:FILE";
    return false;
  }
  out.platform = text.substr(0, first);
  out.offer.version = text.substr(first + 1, second - first - 1);
  const std::filesystem::path path = text.substr(second + 1);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path.string();
    return false;
  }
  out.offer.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  out.offer.file_name = path.filename().string();
  out.offer.notes = R"({"en":"Test update"})";
  return true;
}

using Registered = std::vector<std::pair<std::string, qf::account::Seed>>;

bool parse_args(const std::vector<std::string>& args, qf::test::TestRelayOptions& options,
                std::vector<Offer>& offers, Registered& registered, std::string& record, std::string& error) {
  static const std::map<std::string, qf::test::RelayTls> kTls = {
      {"both", qf::test::RelayTls::kBoth}, {"1.2", qf::test::RelayTls::k12Only}, {"1.3", qf::test::RelayTls::k13Only}};
  static const std::map<std::string, qf::test::RelayCert> kCerts = {
      {"good", qf::test::RelayCert::kGood},
      {"unrelated", qf::test::RelayCert::kUnrelated},
      {"expired", qf::test::RelayCert::kExpired},
      {"reissued", qf::test::RelayCert::kReissued},
      {"intermediate", qf::test::RelayCert::kWithIntermediate}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) {
      error = "missing value after " + flag;
      return false;
    }
    const std::string& value = args[++i];
    std::uint64_t n = 0;
    if (flag == "--bind") {
      options.bind_address = value;
    } else if (flag == "--port" && parse_u64(value, n) && n <= 65535) {
      options.port = static_cast<std::uint16_t>(n);
    } else if (flag == "--tls" && kTls.contains(value)) {
      options.tls = kTls.at(value);
    } else if (flag == "--cert" && kCerts.contains(value)) {
      options.certificate = kCerts.at(value);
    } else if (flag == "--ack-interval-ms" && parse_u64(value, n) && n <= 86'400'000) {
      options.ack_interval = std::chrono::milliseconds(n);
    } else if (flag == "--answer-acks" && (value == "on" || value == "off")) {
      options.answer_acks = value == "on";
    } else if (flag == "--queue-bytes" && parse_u64(value, n)) {
      options.queue_bytes = static_cast<std::size_t>(n);
    } else if (flag == "--record" && !value.empty()) {
      record = value;
    } else if (flag == "--pow-bits" && parse_u64(value, n) && n <= 256) {
      options.difficulty = {static_cast<unsigned>(n), static_cast<unsigned>(n)};
    } else if (flag == "--offer") {
      Offer offer;
      if (!parse_offer(value, offer, error)) return false;
      offers.push_back(std::move(offer));
    } else if (flag == "--register" && value.find(':') != std::string::npos) {
      // A nick the relay knows from the start, with no device yet: what a
      // device holding only its phrase restores.
      const auto colon = value.find(':');
      qf::account::Seed seed;
      if (!qf::crypto::hex_decode_into(value.substr(colon + 1), seed)) {
        error = "--register wants NICK:SEED_HEX (32 hex digits)";
        return false;
      }
      registered.emplace_back(value.substr(0, colon), seed);
    } else {
      error = "bad argument: " + flag + " " + value;
      return false;
    }
  }
  return true;
}

// One relayed send as a JSON line (see --record above).
std::string record_line(const qf::test::RecordedFrame& r) {
  const auto& send = std::get<qf::msg::RelaySend>(r.frame.message);
  std::string line;
  qf::json::Writer w(line);
  w.begin_object();
  w.key("from");
  w.string(r.device);
  w.key("to");
  w.string(send.to);
  w.key("id");
  w.string(send.id);
  w.key("reply_to");
  if (send.reply_to) {
    w.string(*send.reply_to);
  } else {
    w.null();
  }
  w.key("queue");
  w.boolean(send.queue);
  w.key("payload");
  w.string(qf::crypto::base64_encode(r.frame.payload));
  w.end_object();
  line += "\n";
  return line;
}

// One delivery of the flood: a sealed envelope of a group nobody is in,
// from a sender nobody knows.
qf::proto::Frame made_up_delivery() {
  const std::string sender = qf::crypto::new_uuid_v4();
  auto inner = qf::proto::encode_frame(
      qf::proto::Frame{qf::msg::Sealed{qf::crypto::new_uuid_v4(), sender}, qf::crypto::Bytes(64, 7)});
  return qf::proto::Frame{qf::msg::RelayDeliver{sender, qf::crypto::new_uuid_v4(), std::nullopt},
                          inner ? std::move(*inner) : qf::crypto::Bytes{}};
}

// Acts on one command line (see the top of this file); the answer line.
std::string run_command(qf::test::TestRelay& relay, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  std::string device;
  in >> verb >> device;
  std::string error;
  std::optional<std::size_t> unwritten;
  if (verb == "flood") {
    std::uint64_t count = 0;
    std::string text;
    in >> text;
    if (device.empty() || !parse_u64(text, count)) {
      error = "flood wants DEVICE COUNT";
    } else {
      relay.set_reading(device, false);
      for (std::uint64_t i = 0; i < count && error.empty(); ++i) {
        if (!relay.send_to(device, made_up_delivery())) error = "no session of " + device;
      }
    }
  } else if (verb == "unwritten") {
    unwritten = relay.unwritten(device);
    if (!unwritten) error = "no session of " + device;
  } else if (verb == "cut") {
    if (!relay.cut_session(device)) error = "no session of " + device;
    relay.set_reading(device, true);
  } else {
    error = "unknown command";
  }
  std::string out;
  qf::json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(error.empty());
  if (!error.empty()) {
    w.key("error");
    w.string(error);
  }
  if (unwritten) {
    w.key("unwritten");
    w.u64(*unwritten);
  }
  w.end_object();
  return out;
}

// Serves command lines until standard input ends or SIGTERM or SIGINT
// comes. The signals are blocked in every thread (the mask is set before the
// relay starts its thread) and read here through a signal descriptor.
void serve_commands(qf::test::TestRelay& relay, int signals) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
  char buf[4096];
  std::string pending;
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty()) std::cout << run_command(relay, line) << std::endl;
      }
    }
  }
}

int serve(const std::vector<std::string>& args) {
  qf::test::TestRelayOptions options;
  options.reserved_nick = qf::account::is_reserved_nick;  // the nicks the program refuses too
  std::vector<Offer> offers;
  Registered registered;
  std::string record;
  std::string error;
  if (!parse_args(args, options, offers, registered, record, error)) {
    std::cerr << "test relay: " << error << "\n";
    return 2;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  const int signals = ::signalfd(-1, &mask, SFD_CLOEXEC);
  if (signals < 0) {
    std::cerr << "test relay: signalfd failed\n";
    return 1;
  }

  std::shared_ptr<std::ofstream> record_file;
  if (!record.empty()) {
    record_file = std::make_shared<std::ofstream>(record, std::ios::binary | std::ios::trunc);
    if (!*record_file) {
      std::cerr << "test relay: cannot write " << record << "\n";
      return 1;
    }
    options.on_record = [record_file](const qf::test::RecordedFrame& r) {
      if (r.kind != "relay_send") return;
      *record_file << record_line(r);
      record_file->flush();
    };
  }
  auto relay = qf::test::TestRelay::start(options);
  if (!relay) {
    std::cerr << "test relay: " << relay.error().detail() << "\n";
    return 1;
  }
  for (auto& o : offers) (*relay)->set_update_offer(o.platform, std::move(o.offer));
  for (const auto& [nick, seed] : registered) {
    if (!(*relay)->register_nick(nick, seed, {})) {
      std::cerr << "test relay: nick " << nick << " registered twice\n";
      return 2;
    }
  }

  std::string line;
  qf::json::Writer w(line);
  w.begin_object();
  w.key("port");
  w.u64((*relay)->port());
  w.key("fingerprint");
  w.string((*relay)->fingerprint());
  w.key("update_key");
  w.string((*relay)->update_key());
  w.end_object();
  std::cout << line << std::endl;

  serve_commands(**relay, signals);
  (*relay)->stop();
  relay->reset();
  ::close(signals);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  qf::log::init();
  const int code = serve(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto left = qf::test::threads_left_running(); !left.empty()) {
    std::cerr << "test relay: " << left << "\n";
    return 3;
  }
  return code;
}
