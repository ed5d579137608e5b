// The test relay: a TLS relay server on loopback for tests of the relay
// client, nick accounts, pairing through rooms and updates.
//
// A test starts it in-process (start() binds 127.0.0.1 port 0 unless told
// another address inside the test's own network namespace), writes port()
// and fingerprint() into the device's settings and drives it through the
// switches below; stop() closes every session and returns. The standalone
// executable qf_test_relay (main.cc) serves the same relay to process-level
// tests. It is a test double built on the project's frame codec, message
// model and crypto; it is not the in-memory relay of relay_router.h, which
// in-process device tests use without sockets.
//
// What it does, in short:
// - TLS 1.2 and 1.3 (or only one of them), a P-256 certificate made at start
//   (see RelayCert for the variants), no ALPN, no client-certificate request,
//   SNI ignored.
// - Login: relay_login version 1; a device id's first login fixes its secret
//   (trust on first use) and later logins must repeat it; one live session
//   per device id (a new login closes the older session); relay_welcome with
//   the number of held frames, then those frames in arrival order. Nothing is
//   sent before the login is read.
// - Keep-alive: the relay's own ack {ok:true} every ack_interval (0: never);
//   the client's acks are recorded and, with answer_acks, answered with an
//   ack {ok:true} (else ignored).
// - relay_send: delivered to an online target as relay_deliver with `from` =
//   the sender's logged-in id; held (bounded FIFO per target) when it asks
//   for queueing; otherwise relay_status {queued:false, error}.
// - Pairing rooms with an owner, a time to live and a join rate limit; TURN
//   credentials; the nick directory with signatures, proof of work, strictly
//   rising times and a vault cap; signed update offers per platform.
// - A recorder of every frame each session sends to the relay, and waits for
//   "a frame of kind K from device D" under a deadline.
//
// Thread safety: every member may be called from any thread. The relay runs
// its sessions on one thread of its own, which stop() joins.
// Errors: start() fails with a Result; everything else reports through its
// return value (false, none). Nothing throws across this face.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/account_keys.h"
#include "core/account/nick_pow.h"
#include "core/protocol/frame.h"
#include "core/result.h"
#include "core/time/clock.h"

namespace qf::test {

using namespace std::chrono_literals;

// The certificate the relay presents. fingerprint() is always the pin of
// kGood; fingerprint(variant) the pin of a variant's leaf.
enum class RelayCert {
  kGood,              // the relay's own certificate (the one clients pin)
  kUnrelated,         // another key, another certificate: a pin mismatch
  kExpired,           // self-signed and expired; a client pinning it must accept it
  kReissued,          // the good key in a new certificate: a pin mismatch
  kWithIntermediate,  // the good leaf followed by an unrelated authority: no difference
};

enum class RelayTls { kBoth, k12Only, k13Only };

// What the relay does with a new TCP connection before TLS.
enum class AcceptFault {
  kNone,
  kNoTls,        // keeps the connection open and never answers the handshake
  kCloseAtOnce,  // closes it right after accepting
};

// A scripted answer to one relay_login, in place of the normal checks.
struct LoginAnswer {
  enum class Kind {
    kNormal,             // the normal checks and answer
    kAck,                // ack {ok, error}, then close
    kOtherKind,          // a frame of another kind (relay_status), then close
    kNoAnswer,           // reads on, answers nothing, processes nothing
    kClose,              // closes without answering
    kCloseAfterWelcome,  // relay_welcome {queued:0}, then close
  };
  Kind kind = Kind::kNormal;
  bool ok = false;                   // kAck
  std::optional<std::string> error{};  // kAck
};

// A fault applied to relay_send requests that match it.
struct SendFault {
  enum class Kind {
    kDrop,            // neither delivered nor answered
    kDelay,           // delivered `delay` later
    kCorrupt,         // delivered with the relayed frame's first byte flipped
    kQueuedAnswer,    // relay_status {queued:true} to the sender, nothing delivered
    kUnknownReplyTo,  // delivered with reply_to naming no request
  };
  Kind kind = Kind::kDrop;
  std::string from{};        // sending device; empty: any
  std::string to{};          // target device; empty: any
  std::string inner_kind{};  // the relayed frame's message kind, e.g. "pair_start"; empty: any
  std::chrono::milliseconds delay{0};
  int times = 1;  // sends it applies to; negative: every one until cleared
};

// How relay_pair_join is answered.
struct PairAnswer {
  enum class Kind {
    kNormal,    // the owner of an open room, else neither field
    kFixed,     // relay_pair_peer {id, device_id, error} exactly as given
    kNoAnswer,  // nothing
    kStatus,    // relay_status {id, queued:false, error} under the join's id
  };
  Kind kind = Kind::kNormal;
  std::optional<std::string> device_id{};
  std::optional<std::string> error{};
};

// How relay_turn is answered (answer false: not at all).
struct TurnAnswer {
  bool answer = true;
  std::vector<std::string> urls = {"turn:127.0.0.1:3478?transport=udp"};
  std::string username = "relay-test";
  std::string credential = "relay-test-credential";
  std::optional<std::string> error{};
};

// Switches of the nick directory.
struct NickSwitches {
  bool answer = true;                       // false: nick requests get no answer
  std::optional<std::string> forced_error{};  // every nick request answers this code
  bool unknown_get_as_error = false;        // unknown nick on get: error "not found" instead of found:false
  bool unknown_vault_as_absent = false;     // unknown nick on vault: found:false instead of error "not found"
};

// Zero bits the proof of work of a new nick must reach.
struct NickDifficulty {
  unsigned short_nick = account::kNickPowBitsShort;  // nicks of fewer than 5 bytes
  unsigned other = account::kNickPowBitsLong;
};

// A stored nick, as the directory keeps it.
struct NickRecord {
  std::string sign_pub;
  std::string dh;
  std::vector<std::string> devices;
  std::string vault;
  std::uint64_t at = 0;  // time of the last accepted signed change
  bool inactive = false;
};

// An installer offered for one platform. The relay computes size, sha256 and
// the signature with its test update key.
struct UpdateOffer {
  std::string version;
  std::string notes;  // JSON text
  crypto::Bytes file;
  std::string file_name;
};

// Faults of the update answers, until cleared with kNone.
enum class UpdateFault {
  kNone,
  kVersionChanged,   // info: the version altered after signing
  kSha256Changed,    // info: the digest altered after signing
  kUppercaseSha256,  // info: the (signed) digest in upper case
  kSha256CaseChanged,  // info: the digest put in upper case after signing
  kOddSignature,     // info: the signature one hex digit short
  kShortPayload,     // data: the installer one byte short
  kDifferentBytes,   // data: the installer with one byte changed
  kOtherKind,        // check and get: relay_status under the request's id
  kCrossedKind,      // check: relay_update_data, get: relay_update_info, under the request's id
  kNoAnswer,         // check and get: no answer
};

struct RecordedFrame;

struct TestRelayOptions {
  // Loopback, or an address of the test's own network namespace.
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;
  RelayTls tls = RelayTls::kBoth;
  RelayCert certificate = RelayCert::kGood;
  Clock clock = system_clock();  // room times, join rate, proof-of-work hours

  std::chrono::milliseconds ack_interval = 20s;  // the relay's keep-alive; 0: none
  bool answer_acks = false;  // a device's ack (its keep-alive) is answered with an ack
  std::chrono::milliseconds handshake_limit = 10s;
  std::chrono::milliseconds login_limit = 60s;   // accept to the login frame
  std::chrono::milliseconds idle_limit = 300s;   // between frames; well above the client's keep-alive
  std::chrono::milliseconds frame_limit = 600s;  // first byte to a whole frame
  std::chrono::milliseconds write_limit = 120s;  // one frame to a session that does not read
  std::chrono::milliseconds no_tls_hold = 600s;  // AcceptFault::kNoTls keeps the socket this long

  std::size_t queue_frames = 256;          // held frames per offline device
  std::size_t queue_bytes = 64u << 20;     // held bytes per offline device
  std::optional<std::string> offline_error = "device not connected";  // none: error null

  UnixMillis room_ttl = 10 * 60 * 1000;
  std::size_t rooms_per_device = 64;
  unsigned joins_per_minute = 10;

  NickDifficulty difficulty;
  // The reserved-nick rule; empty: no nick is reserved. reserved_by_table()
  // builds one from rows and prefixes.
  std::function<bool(std::string_view nick)> reserved_nick;
  std::size_t vault_limit = 64u << 10;  // Base64 characters
  std::size_t max_nicks = 10000;

  TurnAnswer turn;

  // Called with every frame as it is recorded (see the recorder below),
  // under the relay's lock: it must not call the relay.
  std::function<void(const RecordedFrame&)> on_record;
};

// A reserved-nick rule: equal to a row, or starting with a prefix.
std::function<bool(std::string_view)> reserved_by_table(std::vector<std::string> rows,
                                                        std::vector<std::string> prefixes);

// One frame a session sent to the relay.
struct RecordedFrame {
  std::uint64_t seq = 0;   // position in the whole record, from 0
  std::uint64_t session = 0;
  std::string device;      // the session's device (for a login frame: the id it claims)
  std::string kind;        // message tag, e.g. "relay_send"
  proto::Frame frame;
  std::uint64_t payload_size = 0;  // the payload may be kept shortened; this is its real length
};

// The request id of messages that carry one, else none.
std::optional<std::string> message_id(const msg::Message& m);

class TestRelay {
 public:
  // Makes the certificates and the update key, binds and starts serving.
  static Result<std::unique_ptr<TestRelay>> start(TestRelayOptions options = {});
  // stop().
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:port" (the bound address and port).
  std::string address() const;
  // Lowercase hex SHA-256 of the good leaf's DER: what clients pin.
  std::string fingerprint() const;
  std::string fingerprint(RelayCert variant) const;
  // The test update key's public half, 64 hex digits (the private half never
  // leaves the relay).
  std::string update_key() const;

  // Closes the acceptor and every session and joins the relay's thread;
  // returns within about half a second even with frames in transfer.
  // Idempotent.
  void stop();

  // ---- Switches; each applies from the next connection or frame on ----
  void set_certificate(RelayCert variant);
  void set_tls(RelayTls tls);
  void set_accept_fault(AcceptFault fault);
  // The next logins take these answers in turn; then normal answers.
  void script_logins(std::deque<LoginAnswer> answers);
  void set_ack_interval(std::chrono::milliseconds interval);
  // A silent device's session gets nothing from the relay (answers,
  // deliveries, keep-alives); send_to() and send_raw() still reach it.
  void set_silent(const std::string& device, bool silent);
  // A device whose session is not read: the relay stops reading it at the
  // next frame boundary, so the client's writes back up.
  void set_reading(const std::string& device, bool reading);
  // True once the device's session has stopped there (within `limit`): a
  // reader that was waiting for input reads one more frame first, one that
  // was between frames stops at once.
  bool wait_stopped_reading(const std::string& device, std::chrono::milliseconds limit = 10s) const;
  void add_send_fault(SendFault fault);
  void clear_send_faults();
  void set_offline_error(std::optional<std::string> error);
  void set_pair_answer(PairAnswer answer);
  void set_turn_answer(TurnAnswer answer);
  void set_nick_switches(NickSwitches switches);
  void set_difficulty(NickDifficulty difficulty);
  void set_nick_inactive(const std::string& nick, bool inactive);
  void set_update_offer(const std::string& platform, UpdateOffer offer);
  void clear_update_offer(const std::string& platform);
  void set_update_fault(UpdateFault fault);
  // relay_update_get answers {error} with this text; none: the installer.
  void set_update_error(std::optional<std::string> error);

  // ---- Direct state ----
  // Registers a nick from a seed without proof of work (keys by
  // derive_account_keys). False when the nick exists.
  bool register_nick(const std::string& nick, const account::Seed& seed, std::vector<std::string> devices,
                     std::string vault = {}, std::uint64_t at = 1);
  // Forgets the nick (a deleted nick, free to register again).
  bool drop_nick(const std::string& nick);
  std::optional<NickRecord> nick(const std::string& nick) const;
  std::size_t queued_for(const std::string& device) const;
  // The device that holds a pairing room now, if any.
  std::optional<std::string> room_owner(const std::string& room) const;

  // ---- Sessions ----
  // TCP connections accepted so far, and a wait for the count to reach `n`.
  std::size_t accepted() const;
  bool wait_accepted(std::size_t n, std::chrono::milliseconds limit = 10s) const;
  bool online(const std::string& device) const;
  bool wait_online(const std::string& device, bool online, std::chrono::milliseconds limit = 10s) const;
  // Writes a frame, or raw bytes (a malformed frame, the first bytes of one),
  // to a device's live session. False when it has none.
  bool send_to(const std::string& device, const proto::Frame& frame);
  bool send_raw(const std::string& device, crypto::Bytes bytes);
  // Closes a device's live session without a word, once what was queued
  // for it before is written.
  bool close_session(const std::string& device);
  // Closes it now, dropping whatever is still queued for it.
  bool cut_session(const std::string& device);
  // Frames queued for a device's live session that its writer has not taken
  // yet; none without a session.
  std::optional<std::size_t> unwritten(const std::string& device) const;

  // ---- Recorder ----
  // The seq the next recorded frame will get.
  std::uint64_t mark() const;
  // The first frame of `kind` from `device` with seq >= `from`, waiting up to
  // `limit`. An empty kind matches any.
  std::optional<RecordedFrame> wait_frame(const std::string& device, std::string_view kind,
                                          std::chrono::milliseconds limit = 10s, std::uint64_t from = 0) const;
  std::vector<RecordedFrame> frames(const std::string& device, std::string_view kind = {}) const;
  std::size_t count(const std::string& device, std::string_view kind) const;

  struct Impl;

 private:
  explicit TestRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::test
