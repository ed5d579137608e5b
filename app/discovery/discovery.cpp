/*
 * Repeats discovery runs on one thread and turns raw browse events into devices for a sink. A run
 * excludes unwanted addresses, registers, browses, then loops: wait for an event, handle it, test
 * for a stop, test for a restart. The responder's worker and the run meet only in the event
 * channel, which has its own lock, so the rest of a run's state stays on the discovery thread. A
 * run that ends with a reason is followed by the next at once, a failed one after a pause.
 */
#include "app/discovery/discovery.h"

#include <pthread.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::discovery {
namespace {

spdlog::logger& logger() { return log::get("discovery"); }

bool is_usable(const asio::ip::address& a) {
  if (!a.is_v4()) return false;
  auto b = a.to_v4().to_bytes();
  return b[0] != 127 && !(b[0] == 169 && b[1] == 254);
}

}  // namespace

Environment system_environment() {
  Environment env;
  // The steady clock's epoch is arbitrary, so these readings are useful only as differences, which
  // is how RestartWatch uses them.
  env.monotonic = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
  env.wall = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  };
  env.local_ips = [] { return local_ips(); };
  env.adapters = [] { return adapter_addresses(); };
  env.primary = [] { return primary_local_ip(); };
  return env;
}

Result<std::vector<TxtEntry>> build_txt(std::string_view id, std::string_view name, std::string_view platform) {
  std::vector<TxtEntry> txt = {{"id", std::string(id)},
                               {"name", std::string(name)},
                               {"platform", std::string(platform)},
                               {"v", std::string(kTxtVersion)}};
  for (const auto& [key, value] : txt) {
    // The length is in bytes and includes the "=". For "name" that leaves 255 - 4 - 1 = 250 bytes,
    // fewer characters when the name is not ASCII.
    if (key.size() + 1 + value.size() > kMaxTxtEntryBytes) {
      return Error::invalid_argument(
          fmt::format("TXT entry \"{}\" is {} bytes, more than {}", key, key.size() + 1 + value.size(),
                      kMaxTxtEntryBytes));
    }
  }
  return txt;
}

RawTxt parse_txt_string(std::string_view raw) {
  // Only the first "=" splits: "name=a=b" gives the value "a=b". "flag=" has an empty value, while
  // "flag" has none.
  auto eq = raw.find('=');
  if (eq == std::string_view::npos) return {std::string(raw), std::nullopt};
  return {std::string(raw.substr(0, eq)), std::string(raw.substr(eq + 1))};
}

// The first entry with a matching key decides, even when its value is missing or invalid; later
// duplicates are not looked at.
std::optional<std::string> txt_lookup(const std::vector<RawTxt>& txt, std::string_view key) {
  for (const auto& entry : txt) {
    if (!text::equal_ascii_folded(entry.key, key)) continue;
    if (!entry.value || !text::is_valid_utf8(*entry.value)) return std::string();
    return *entry.value;
  }
  return std::nullopt;
}

void EventChannel::push(BrowseEvent event) {
  {
    std::lock_guard lock(mu_);
    // Events that arrive after the close are dropped, so the queue can only shrink from then on.
    if (closed_) return;
    queue_.push_back(std::move(event));
  }
  cv_.notify_one();
}

// Leaves queued events in place; wait_for still hands them out before it reports the close.
void EventChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

EventChannel::Wait EventChannel::wait_for(std::chrono::nanoseconds timeout, BrowseEvent* out) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
  // The queue is tested before the closed flag, so nothing pushed before the close is lost. *out
  // is written only when an event is returned.
  if (!queue_.empty()) {
    *out = std::move(queue_.front());
    queue_.pop_front();
    return Wait::kEvent;
  }
  return closed_ ? Wait::kClosed : Wait::kTimeout;
}

std::string full_service_name(std::string_view instance) {
  return fmt::format("{}.{}.{}.", instance, kServiceType, kServiceDomain);
}

std::string host_label(std::string_view device_id) {
  return fmt::format("marlicot-{}", device_id.substr(0, 8));
}

std::vector<std::string> socket_addr_texts(const FoundDevice& device) {
  std::vector<std::string> out;
  out.reserve(device.addrs.size());
  for (const auto& [ip, port] : device.addrs) out.push_back(fmt::format("{}:{}", ip.to_string(), port));
  return out;
}

std::optional<FoundDevice> found_device(const ResolvedEvent& event, std::string_view self_id,
                                        const std::optional<asio::ip::address_v4>& primary) {
  auto id = txt_lookup(event.txt, "id");
  // Our own announcement comes back through browsing too; the id tells it apart.
  if (!id || *id == self_id) return std::nullopt;
  std::vector<asio::ip::address> usable;
  for (const auto& a : event.addrs) {
    if (is_usable(a)) usable.push_back(a);
  }
  if (usable.empty()) return std::nullopt;
  std::stable_sort(usable.begin(), usable.end(),
                   [&](const auto& x, const auto& y) { return compare_local_ips(x, y, primary); });
  // unique drops only neighbouring duplicates, so it depends on the sort having placed equal
  // addresses side by side.
  usable.erase(std::unique(usable.begin(), usable.end()), usable.end());

  FoundDevice d;
  d.id = std::move(*id);
  // The fallback applies only when the key is absent: a "name" with an invalid value reads as "",
  // not "?".
  d.name = txt_lookup(event.txt, "name").value_or("?");
  d.platform = txt_lookup(event.txt, "platform").value_or("");
  d.full_name = event.full_name;
  // to_v4 throws on an IPv6 address; is_usable has let only IPv4 through.
  for (const auto& a : usable) d.addrs.emplace_back(a.to_v4(), event.port);
  return d;
}

std::vector<AdapterAddress> excluded_addresses(const std::vector<AdapterAddress>& adapters,
                                               const std::optional<asio::ip::address_v4>& primary) {
  std::vector<AdapterAddress> out;
  for (const auto& rec : adapters) {
    // The is_v4 test guards the to_v4 call, which throws otherwise. An IPv6 address is thus
    // excluded only by its adapter's name.
    if (is_virtual_adapter(rec.name) || (rec.addr.is_v4() && is_skipped_subnet_ip(rec.addr.to_v4(), primary))) {
      out.push_back(rec);
    }
  }
  return out;
}

RestartWatch::RestartWatch(const Timing& timing, std::chrono::nanoseconds mono_start,
                           std::chrono::nanoseconds wall_start, std::vector<std::string> snapshot)
    : timing_(timing), start_(mono_start), prev_mono_(mono_start), prev_wall_(wall_start),
      snapshot_(std::move(snapshot)) {}

std::optional<std::string_view> RestartWatch::check(std::chrono::nanoseconds mono_now,
                                                    std::chrono::nanoseconds wall_now,
                                                    const std::function<std::vector<std::string>()>& current_ips) {
  using std::chrono::nanoseconds;
  // Measures the time since the previous check, so long handling in the sink counts as well as the
  // wait itself.
  nanoseconds gap = std::max(mono_now - prev_mono_, nanoseconds(0));
  if (gap > timing_.sleep_gap) return kWokeFromSleep;
  // A wall clock set back counts as no gap at all.
  nanoseconds wall_gap = std::max(wall_now - prev_wall_, nanoseconds(0));
  // With the default lead of 10 s, a monotonic gap of 2 s and a wall gap of 3600 s give 3600 > 12,
  // a wake-up. A wall gap of 12 s or less would pass.
  if (wall_gap > gap + timing_.clock_lead) return kWokeFromSleep;
  prev_mono_ = mono_now;
  prev_wall_ = wall_now;

  std::vector<std::string> current = current_ips();
  // Lists are compared element by element, so a changed order counts as a change too.
  if (current != snapshot_) {
    if (!current.empty()) return kNetworkChanged;
    // Losing every address does not restart: the responder has nothing to
    // announce on; the run restarts once an address comes back.
    snapshot_ = std::move(current);
    return std::nullopt;
  }
  // Counted from the start of the run, not from the last check or event.
  if (mono_now - start_ > timing_.refresh_period) return kPeriodicRefresh;
  return std::nullopt;
}

Result<std::string> run_mdns_session(const ResponderFactory& factory, DiscoverySink& sink, const Environment& env,
                                     const Timing& timing, const std::function<bool()>& stop_requested) {
  SelfInfo me = sink.self();
  auto created = factory();
  if (!created) return created.error();
  std::unique_ptr<Responder> responder = std::move(*created);

  auto primary = env.primary();
  // Must come before register_service, which reads the disabled set to choose what to announce.
  for (const auto& rec : excluded_addresses(env.adapters(), primary)) responder->disable_address(rec);

  auto txt = build_txt(me.id, me.name, me.platform);
  if (!txt) return txt.error();
  ServiceRegistration service{me.id, host_label(me.id), me.port, std::move(*txt)};
  if (auto r = responder->register_service(service); !r) return r.error();

  // Released only after the responder (every path below resets the
  // responder first), so its worker never pushes into a dead channel.
  auto events = std::make_unique<EventChannel>();
  if (auto r = responder->browse(*events); !r) {
    // Locals are destroyed in reverse order, which would take the channel before the responder
    // that points to it; the explicit reset turns that round.
    responder.reset();
    return r.error();
  }

  RestartWatch watch(timing, env.monotonic(), env.wall(), env.local_ips());
  std::string reason;
  for (;;) {
    BrowseEvent event;
    auto waited = events->wait_for(timing.event_wait, &event);
    if (waited == EventChannel::Wait::kClosed) {
      reason = kBrowseStopped;
      break;
    }
    if (waited == EventChannel::Wait::kEvent) {
      if (const auto* resolved = std::get_if<ResolvedEvent>(&event)) {
        // The primary address is read anew for each event, so the ranking follows the current
        // network rather than the one at the start.
        if (auto device = found_device(*resolved, me.id, env.primary())) {
          logger().info("found device {} at [{}]", device->name, fmt::join(socket_addr_texts(*device), ", "));
          sink.device_resolved(*device);
        }
      } else if (const auto* removed = std::get_if<RemovedEvent>(&event)) {
        sink.device_removed(removed->full_name);
      }
    }
    // Tested after events as well as timeouts, so a steady flow of events cannot hold off a stop.
    // On a quiet network a stop is noticed within one event_wait. The function may be empty, hence
    // the first test.
    if (stop_requested && stop_requested()) {
      reason = "stopped";
      break;
    }
    if (auto r = watch.check(env.monotonic(), env.wall(), env.local_ips)) {
      reason = *r;
      break;
    }
  }
  responder->shutdown();
  responder.reset();
  return reason;
}

DiscoveryThread::DiscoveryThread(ResponderFactory factory, DiscoverySink& sink, Environment env, Timing timing)
    : factory_(std::move(factory)), sink_(sink), env_(std::move(env)), timing_(timing) {}

DiscoveryThread::~DiscoveryThread() { stop(); }

bool DiscoveryThread::start() {
  try {
    // std::thread throws when the system refuses a thread; that becomes false here, and a later
    // stop finds nothing to join.
    thread_ = std::thread([this] { main(); });
  } catch (const std::system_error& e) {
    logger().warn("cannot start the mDNS thread: {}", e.what());
    return false;
  }
  pthread_setname_np(thread_.native_handle(), "mdns");
  return true;
}

// May be called more than once, as the destructor does after an explicit stop. It must not be
// called from a sink callback, which runs on the thread being joined.
void DiscoveryThread::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool DiscoveryThread::pause(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  // True when the whole pause has passed, false when a stop cut it short. The predicate also
  // covers a stop set before the wait began.
  return !cv_.wait_for(lock, d, [&] { return stop_; });
}

void DiscoveryThread::note_addresses(std::optional<std::vector<std::string>>& known) {
  std::vector<std::string> now = env_.local_ips();
  // With no address there is nothing to tell yet: the list that comes back
  // is compared with the last one there was.
  if (now.empty()) return;
  // The first list is only stored, as there is nothing to compare it with. After a loss of all
  // addresses, coming back with the same list tells the sink nothing, while a different one is
  // reported.
  if (known && *known != now) {
    logger().info("this machine's addresses changed");
    sink_.network_changed();
  }
  known = std::move(now);
}

void DiscoveryThread::main() {
  auto stopping = [this] {
    std::lock_guard lock(mu_);
    return stop_;
  };
  // Local to this thread, so it needs no lock, and it outlives the runs so that each start can be
  // compared with the one before.
  std::optional<std::vector<std::string>> known;
  while (!stopping()) {
    note_addresses(known);
    auto result = run_mdns_session(factory_, sink_, env_, timing_, stopping);
    if (result) {
      // A stop leaves the loop here without a run_ended call, as does one during the retry pause
      // below.
      if (stopping()) break;
      logger().info("restarting mDNS: {}", *result);
    } else {
      logger().warn("mDNS error: {} — retrying in 10 s (devices can still be added by IP)", result.error().detail());
      if (!pause(timing_.retry_pause)) break;
    }
    sink_.run_ended();
  }
}

}  // namespace qf::app::discovery
