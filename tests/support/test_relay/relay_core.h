// The test relay's protocol logic, without sockets: logins, forwarding and
// held frames, pairing rooms, TURN, the nick directory and update offers.
// Each step takes one frame from one session and returns the bytes to write
// to sessions (and which sessions to close); the server does the I/O.
//
// Thread safety: none; TestRelay holds its lock around every call.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/test_relay/test_relay.h"

namespace qf::test::relay {

using SessionId = std::uint64_t;

// Something to do to one session, in order.
struct Outgoing {
  SessionId session = 0;
  crypto::Bytes bytes;  // a whole frame; empty for a bare close
  std::chrono::milliseconds delay{0};
  bool close = false;  // close the session once `bytes` are written
};
using Outbox = std::vector<Outgoing>;

// The encoded frame of a message (the relay writes nothing it cannot encode).
crypto::Bytes frame_bytes(msg::Message message, crypto::Bytes payload = {});

class RelayCore {
 public:
  explicit RelayCore(TestRelayOptions options);

  // The first frame of a session.
  Outbox login(SessionId session, const proto::Frame& frame);
  // Every later frame of a logged-in session.
  Outbox handle(SessionId session, const proto::Frame& frame);
  // The session is gone (closed by either side); idempotent.
  void ended(SessionId session);

  bool logged_in(SessionId session) const;
  std::optional<SessionId> session_of(const std::string& device) const;
  std::string device_of(SessionId session) const;
  // Whether the relay's own frames to this session are dropped.
  bool silent(SessionId session) const;

  // The relay's keep-alive for a session, empty when silent or off.
  Outbox keep_alive(SessionId session) const;

  bool register_nick(const std::string& nick, const account::Seed& seed, std::vector<std::string> devices,
                     std::string vault, std::uint64_t at);
  // Forgets the nick as if it had been deleted. False when it is unknown.
  bool drop_nick(const std::string& nick);
  std::optional<NickRecord> nick(const std::string& nick) const;
  void set_nick_inactive(const std::string& nick, bool inactive);
  void set_update_offer(const std::string& platform, UpdateOffer offer);
  void clear_update_offer(const std::string& platform);
  std::string update_key() const { return update_keys_.sign_pub; }
  std::size_t queued_for(const std::string& device) const;
  std::optional<std::string> room_owner(const std::string& room) const;
  void add_send_fault(SendFault fault) { send_faults_.push_back(std::move(fault)); }
  void clear_send_faults() { send_faults_.clear(); }

  // Switches the server sets under its lock.
  TestRelayOptions options;
  std::deque<LoginAnswer> login_script;
  std::set<std::string> silent_devices;
  PairAnswer pair_answer;
  NickSwitches nick_switches;
  UpdateFault update_fault = UpdateFault::kNone;
  std::optional<std::string> update_error;

 private:
  struct Session {
    std::string device;
    bool logged_in = false;
  };
  struct Held {
    std::deque<crypto::Bytes> frames;  // encoded relay_deliver frames
    std::size_t bytes = 0;
  };
  struct Room {
    std::string device;
    SessionId session = 0;
    UnixMillis opened = 0;
  };
  struct Offer {
    UpdateOffer offer;
    std::string sha256;
    std::string signature;
  };

  Outbox accept_login(SessionId session, const msg::RelayLogin& login);
  Outbox relay_send(SessionId session, const msg::RelaySend& send, crypto::ByteView payload);
  Outbox pair_join(SessionId session, const msg::RelayPairJoin& join);
  Outbox nick_request(SessionId session, const msg::Message& request);
  msg::RelayNickInfo nick_set(const msg::RelayNickSet& set);
  msg::RelayNickInfo nick_get(const msg::RelayNickGet& get) const;
  msg::RelayNickInfo nick_vault(const msg::RelayNickVault& vault) const;
  msg::RelayNickInfo nick_drop(const msg::RelayNickDrop& drop);
  Outbox update_check(SessionId session, const msg::RelayUpdateCheck& check) const;
  Outbox update_get(SessionId session, const msg::RelayUpdateGet& get) const;
  // A frame to a session, dropped when the session's device is silent.
  void reply(Outbox& out, SessionId session, msg::Message message, crypto::Bytes payload = {}) const;
  std::optional<SendFault> take_send_fault(const std::string& from, const msg::RelaySend& send,
                                           crypto::ByteView payload);

  account::AccountKeys update_keys_;
  std::map<SessionId, Session> sessions_;
  std::map<std::string, SessionId> live_;        // device id -> its live session
  std::map<std::string, std::string> secrets_;   // trusted on first login
  std::map<std::string, Held> held_;
  std::map<std::string, Room> rooms_;
  std::map<std::string, std::deque<UnixMillis>> joins_;  // join times in the last minute, per device
  std::map<std::string, NickRecord> nicks_;
  std::map<std::string, Offer> offers_;
  std::vector<SendFault> send_faults_;
};

}  // namespace qf::test::relay
