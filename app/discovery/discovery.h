// Discovery: finds the devices on the local network by mDNS/DNS-SD and
// announces this one.
//
// A dedicated thread named "mdns" repeats runs. One run starts a new
// responder, keeps the addresses of virtual adapters and host-only subnets
// out of it, registers this device as one instance of "_marlicot._tcp.local."
// (instance name = device id, host "marlicot-<first 8 of id>.local.", TXT
// "id", "name", "platform", "v"="2"), browses the same type and handles
// events until a restart reason ends it: "woke from sleep", "network
// changed", "periodic refresh" or "browse stopped". A failed run is logged
// and retried after 10 s. What a run learns goes to a DiscoverySink: the
// product's sink (app_state_sink.h) updates the peer table, wakes the state
// notifier and raises "state-changed"; a change of this machine's addresses
// between runs goes there too.
//
// The responder is behind the Responder interface; the product uses Avahi's
// embeddable core (avahi_responder.h), tests use fakes. Clocks, the address
// list and the timings are injected so the restart rules can be tested.
//
// Thread safety: DiscoveryThread's methods may be called from any thread;
// the sink is called from the discovery thread only, never with a lock of
// this module held. Errors: runs report failures as values; nothing here
// throws across the face.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "app/transport/transport.h"
#include "core/result.h"

namespace qf::app::discovery {

// This machine's addresses come from the transport module, which owns them.
using transport::AdapterAddress;
using transport::adapter_addresses;
using transport::compare_local_ips;
using transport::is_skipped_subnet_ip;
using transport::is_virtual_adapter;
using transport::keep_local_ip;
using transport::local_ips;
using transport::primary_local_ip;
using transport::rank_local_ips;


inline constexpr std::string_view kServiceType = "_marlicot._tcp";
inline constexpr std::string_view kServiceDomain = "local";
inline constexpr std::string_view kTxtVersion = "2";
// DNS-SD limits one TXT entry ("key=value") to 255 bytes.
inline constexpr std::size_t kMaxTxtEntryBytes = 255;

// Restart reasons, the texts a run ends with.
inline constexpr std::string_view kWokeFromSleep = "woke from sleep";
inline constexpr std::string_view kNetworkChanged = "network changed";
inline constexpr std::string_view kPeriodicRefresh = "periodic refresh";
inline constexpr std::string_view kBrowseStopped = "browse stopped";

struct Timing {
  std::chrono::nanoseconds event_wait = std::chrono::seconds(2);
  // A monotonic gap above this between two tests means the machine slept
  // (the process was stopped; on Linux the monotonic clock stops during
  // suspend, so only the wall-clock rule sees a real suspend).
  std::chrono::nanoseconds sleep_gap = std::chrono::seconds(15);
  // A wall-clock gap exceeding the monotonic gap by more than this also
  // means the machine slept.
  std::chrono::nanoseconds clock_lead = std::chrono::seconds(10);
  std::chrono::nanoseconds refresh_period = std::chrono::seconds(600);
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(10);
};

// Monotonic and wall clock readings (wall: since the Unix epoch, may jump
// both ways) and the address list whose change restarts a run.
struct Environment {
  std::function<std::chrono::nanoseconds()> monotonic;
  std::function<std::chrono::nanoseconds()> wall;
  std::function<std::vector<std::string>()> local_ips;
  std::function<std::vector<AdapterAddress>()> adapters;
  std::function<std::optional<asio::ip::address_v4>()> primary;
};

// The real clocks and this machine's adapters.
Environment system_environment();

// ---- TXT records ----------------------------------------------------------

using TxtEntry = std::pair<std::string, std::string>;

// "id", "name", "platform", "v" in this order. Fails when an entry ("key=" and
// value) exceeds 255 bytes, as a responder refuses such a registration.
Result<std::vector<TxtEntry>> build_txt(std::string_view id, std::string_view name,
                                        std::string_view platform);

// One TXT string as it arrived: a key, and a value unless it had no "=".
struct RawTxt {
  std::string key;
  std::optional<std::string> value;
};

// Value by key, keys compared without regard to ASCII case; a key without a
// value, or whose value is not valid UTF-8, reads as "". None when absent.
std::optional<std::string> txt_lookup(const std::vector<RawTxt>& txt, std::string_view key);

// Splits one raw TXT string at its first "=".
RawTxt parse_txt_string(std::string_view raw);

// ---- Browse events ----------------------------------------------------------

struct ResolvedEvent {
  std::string full_name;  // "<instance>._marlicot._tcp.local."
  std::vector<RawTxt> txt;
  std::vector<asio::ip::address> addrs;  // every address known for the instance
  std::uint16_t port = 0;
};

struct RemovedEvent {
  std::string full_name;
};

using BrowseEvent = std::variant<ResolvedEvent, RemovedEvent>;

// The browse event channel from the responder's worker to the run loop.
// Closing it (the responder stopped) wakes the waiter.
class EventChannel {
 public:
  enum class Wait { kEvent, kTimeout, kClosed };

  void push(BrowseEvent event);
  void close();
  // Waits until an event is queued (returned in *out), the channel is
  // closed and empty, or `timeout` passes.
  Wait wait_for(std::chrono::nanoseconds timeout, BrowseEvent* out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BrowseEvent> queue_;
  bool closed_ = false;
};

// The full service name of an instance: "<instance>._marlicot._tcp.local.".
std::string full_service_name(std::string_view instance);

// "marlicot-" and the first 8 characters of the id (all of a shorter one).
std::string host_label(std::string_view device_id);

// ---- Responder ----------------------------------------------------------------

struct ServiceRegistration {
  std::string instance;   // the device id
  std::string host_label; // "marlicot-xxxxxxxx"; the domain is added by the responder
  std::uint16_t port = 0;
  std::vector<TxtEntry> txt;
};

// One mDNS responder, created for one run and destroyed at its end.
class Responder {
 public:
  virtual ~Responder() = default;
  // Keeps one adapter address out of what the responder serves; before
  // register_service only. Fire and forget.
  virtual void disable_address(const AdapterAddress& record) = 0;
  // Announces the service with the host's addresses (minus disabled ones).
  virtual Result<void> register_service(const ServiceRegistration& service) = 0;
  // Starts browsing kServiceType; events go to `events`, which is closed
  // when the responder stops. `events` outlives the responder.
  virtual Result<void> browse(EventChannel& events) = 0;
  // Asks the responder to stop; does not wait for the goodbyes to be acknowledged.
  virtual void shutdown() = 0;
};

using ResponderFactory = std::function<Result<std::unique_ptr<Responder>>()>;

// ---- What a run reports -------------------------------------------------------

// A device resolved with at least one usable address.
struct FoundDevice {
  std::string id;
  std::string name;      // "?" when the TXT has no "name"
  std::string platform;  // "" when the TXT has no "platform"
  std::string full_name;
  // Usable IPv4 addresses with the announced port, best first, no duplicates.
  std::vector<std::pair<asio::ip::address_v4, std::uint16_t>> addrs;
};

// "ip:port" texts of a device's addresses, in order.
std::vector<std::string> socket_addr_texts(const FoundDevice& device);

// This device as announced; read when a run starts.
struct SelfInfo {
  std::string id;
  std::string name;
  std::string platform;
  std::uint16_t port = 0;
};

// Receives what discovery learns. Called on the discovery thread.
class DiscoverySink {
 public:
  virtual ~DiscoverySink() = default;
  virtual SelfInfo self() = 0;
  // Another device resolved with usable addresses (repeats on every
  // re-announcement).
  virtual void device_resolved(const FoundDevice& device) = 0;
  // An announced instance is gone from every interface.
  virtual void device_removed(std::string_view full_name) = 0;
  // A run ended (restart or failure, after the retry pause).
  virtual void run_ended() = 0;
  // This machine's addresses are not those the previous run started with
  // (told as the next run starts; a list with no address is not compared):
  // it has moved to another network, or got another lease.
  virtual void network_changed() = 0;
};

// The device a resolved event names, or none when it is to be ignored: no
// "id", this device's own announcement, or no usable address (IPv4 outside
// 127/8 and 169.254/16). Addresses are ranked with compare_local_ips.
std::optional<FoundDevice> found_device(const ResolvedEvent& event, std::string_view self_id,
                                        const std::optional<asio::ip::address_v4>& primary);

// The addresses a run keeps out of its responder: every address of a
// virtual adapter, and host-only IPv4 addresses that are not the primary one.
std::vector<AdapterAddress> excluded_addresses(const std::vector<AdapterAddress>& adapters,
                                               const std::optional<asio::ip::address_v4>& primary);

// ---- Restart rules ----------------------------------------------------------

// The restart tests of one run, made after every event or wait timeout.
class RestartWatch {
 public:
  RestartWatch(const Timing& timing, std::chrono::nanoseconds mono_start,
               std::chrono::nanoseconds wall_start, std::vector<std::string> snapshot);

  // The reason to end the run, or none. `current_ips` is called only when
  // the clock tests pass.
  std::optional<std::string_view> check(std::chrono::nanoseconds mono_now,
                                        std::chrono::nanoseconds wall_now,
                                        const std::function<std::vector<std::string>()>& current_ips);

 private:
  Timing timing_;
  std::chrono::nanoseconds start_;
  std::chrono::nanoseconds prev_mono_;
  std::chrono::nanoseconds prev_wall_;
  std::vector<std::string> snapshot_;
};

// ---- Runs and the thread ------------------------------------------------------

// One run: a restart reason, or the responder's error.
Result<std::string> run_mdns_session(const ResponderFactory& factory, DiscoverySink& sink,
                                     const Environment& env, const Timing& timing,
                                     const std::function<bool()>& stop_requested = {});

// The thread "mdns": runs until stopped (the product never stops it). Stop
// ends the current wait early, shuts the responder down and joins. Before
// each run it compares this machine's addresses with those the last run
// started with, and tells the sink when they changed: a run ends when they
// change under it, and one that ended for another reason (the machine
// slept, a failure) finds the change at the next start all the same.
class DiscoveryThread {
 public:
  DiscoveryThread(ResponderFactory factory, DiscoverySink& sink, Environment env, Timing timing = {});
  ~DiscoveryThread();
  DiscoveryThread(const DiscoveryThread&) = delete;
  DiscoveryThread& operator=(const DiscoveryThread&) = delete;

  // False when the thread could not be started (the program runs on without
  // discovery).
  bool start();
  void stop();

 private:
  void main();
  bool pause(std::chrono::nanoseconds d);
  // Compares the addresses now with `known` (those the last run started
  // with), tells the sink of a change, and keeps the new list.
  void note_addresses(std::optional<std::vector<std::string>>& known);

  ResponderFactory factory_;
  DiscoverySink& sink_;
  Environment env_;
  Timing timing_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qf::app::discovery
