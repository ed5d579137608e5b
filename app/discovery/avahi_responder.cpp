/*
 * Publishes one service and browses for its peers through Avahi's core, turning Avahi callbacks
 * into events on a channel. The calls go in order: addresses are disabled first, registration
 * creates the poll, server and entry group, and browsing starts the worker thread last. Until then
 * no callback runs on another thread, so the setup needs no lock. From then on the worker's
 * callbacks own the instance map and the host label, and release stops that thread before it frees
 * anything they use.
 */
#include "app/discovery/avahi_responder.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/log/log.h"

namespace qf::app::discovery {
namespace {

spdlog::logger& logger() { return log::get("discovery"); }

// Avahi's log hook is process-wide: its records go under the target "mdns",
// which the default filter keeps at warn.
void forward_avahi_log(AvahiLogLevel level, const char* text) {
  // Messages are passed as an argument to "{}", not as the format string, so braces inside Avahi's
  // text are printed as they are.
  auto& l = log::get_target("mdns");
  switch (level) {
    case AVAHI_LOG_ERROR: l.error("{}", text); break;
    case AVAHI_LOG_WARN: l.warn("{}", text); break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO: l.info("{}", text); break;
    default: l.debug("{}", text); break;
  }
}

// The caller owns the returned list and frees it with avahi_string_list_free. Values go in with an
// explicit length, so a zero byte inside one does not cut it short.
AvahiStringList* make_txt(const std::vector<TxtEntry>& txt) {
  // Avahi keeps string lists newest first and writes them oldest first, so
  // adding in order gives the wire order.
  AvahiStringList* l = nullptr;
  for (const auto& [key, value] : txt) {
    l = avahi_string_list_add_pair_arbitrary(l, key.c_str(), reinterpret_cast<const uint8_t*>(value.data()),
                                             value.size());
  }
  return l;
}

Error avahi_error(std::string_view what, int code) {
  return Error::io(fmt::format("{}: {}", what, avahi_strerror(code)));
}

bool to_avahi_address(const asio::ip::address& a, AvahiAddress* out) {
  // The address is a union, so clearing it first leaves no stray bytes behind the four that an
  // IPv4 address fills.
  std::memset(out, 0, sizeof(*out));
  if (a.is_v4()) {
    out->proto = AVAHI_PROTO_INET;
    auto b = a.to_v4().to_bytes();
    std::memcpy(&out->data.ipv4.address, b.data(), b.size());
    return true;
  }
  out->proto = AVAHI_PROTO_INET6;
  auto b = a.to_v6().to_bytes();
  std::memcpy(out->data.ipv6.address, b.data(), b.size());
  return true;
}

// The reverse of to_avahi_address. A null pointer or a protocol other than the two IP families
// gives none, which publish_resolved later skips.
std::optional<asio::ip::address> from_avahi_address(const AvahiAddress* a) {
  if (a == nullptr) return std::nullopt;
  if (a->proto == AVAHI_PROTO_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a->data.ipv4.address, b.size());
    return asio::ip::address_v4(b);
  }
  if (a->proto == AVAHI_PROTO_INET6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a->data.ipv6.address, b.size());
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

class AvahiResponder final : public Responder {
 public:
  ~AvahiResponder() override { release(); }

  // Stored by interface index and address together, so the same address on another interface stays
  // enabled. The set is read while registering, hence an entry added after that misses the
  // interface deny list.
  void disable_address(const AdapterAddress& record) override { disabled_.insert({record.index, record.addr}); }

  // On failure this returns with whatever was created so far still held in the members; release
  // copes with a half-built state by testing each pointer.
  Result<void> register_service(const ServiceRegistration& service) override {
    service_ = service;
    host_label_ = service.host_label;
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return Error::io("cannot create the mDNS worker");

    // This snapshot serves for the whole life of the responder: records added again after a host
    // name change use the same adapter list, not a fresh one.
    adapters_ = adapter_addresses();
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // Avahi's own allocator is used for the string because avahi_server_config_free releases it
    // together with the deny list.
    config.host_name = avahi_strdup(host_label_.c_str());
    config.use_ipv4 = 1;
    config.use_ipv6 = 1;
    config.publish_addresses = 0;  // our own entry group carries the kept addresses
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;  // share UDP 5353 with a system responder
    // An interface none of whose addresses may be served is left alone.
    for (const auto& name : fully_disabled_interfaces()) {
      config.deny_interfaces = avahi_string_list_add(config.deny_interfaces, name.c_str());
    }
    int error = 0;
    // The state callback can already run inside this call. The entry group does not exist yet, so
    // a RUNNING state adds nothing there and the records are added explicitly below.
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, &AvahiResponder::on_server, this, &error);
    // Freed before the null test so that both the success and the failure path release it.
    avahi_server_config_free(&config);
    if (server_ == nullptr) return avahi_error("cannot start the mDNS responder", error);

    group_ = avahi_s_entry_group_new(server_, &AvahiResponder::on_group, this);
    if (group_ == nullptr) return avahi_error("cannot create the service entry", avahi_server_errno(server_));
    // Adding the records now reports an invalid registration to the caller;
    // a later host name change re-adds them from the server callback.
    if (auto r = add_records(); !r) return r;
    return {};
  }

  Result<void> browse(EventChannel& events) override {
    // Set before the worker starts, so callbacks find the channel in place from their first run.
    events_ = &events;
    std::string type(kServiceType);
    std::string domain(kServiceDomain);
    // Only IPv4 addresses are of use to the peers, so browse and resolve
    // over IPv4; each interface yields its own instance and resolver.
    browser_ = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(), domain.c_str(),
                                           static_cast<AvahiLookupFlags>(0), &AvahiResponder::on_browse, this);
    if (browser_ == nullptr) return avahi_error("cannot browse", avahi_server_errno(server_));
    // The worker starts only once the group and the browser exist. After this line the Avahi
    // objects are touched from its callbacks, until release stops it.
    if (avahi_threaded_poll_start(poll_) < 0) return Error::io("cannot start the mDNS worker");
    // Tells release that there is a running thread to stop; after a failed start only the poll
    // object is left to free.
    running_ = true;
    return {};
  }

  void shutdown() override { release(); }

 private:
  // One sighting of a service on one interface and protocol. The resolver gets a raw pointer to it
  // as userdata, so it lives on the heap at a fixed address and must outlive its resolver.
  struct Instance {
    AvahiResponder* self = nullptr;
    std::string name;
    AvahiSServiceResolver* resolver = nullptr;
    std::optional<asio::ip::address> addr;
    std::uint16_t port = 0;
    std::vector<RawTxt> txt;
  };
  using InstanceKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;

  // Folds the addresses of each interface name with a logical and: with one disabled and one
  // enabled address on eth0 the result is true, then false, so eth0 stays in use and add_records
  // leaves out just the disabled address.
  std::vector<std::string> fully_disabled_interfaces() const {
    std::map<std::string, bool> all_disabled;
    for (const auto& rec : adapters_) {
      bool off = disabled_.count({rec.index, rec.addr}) > 0;
      auto [it, inserted] = all_disabled.emplace(rec.name, off);
      if (!inserted) it->second = it->second && off;
    }
    std::vector<std::string> out;
    for (const auto& [name, off] : all_disabled) {
      if (off) out.push_back(name);
    }
    return out;
  }

  // Fills the entry group and commits it. It runs once on the registering thread and again from
  // on_server whenever the group has been emptied, so it expects an empty group.
  Result<void> add_records() {
    // Read from the server each time, because the name differs after rename_host.
    std::string fqdn = avahi_server_get_host_name_fqdn(server_);
    for (const auto& rec : adapters_) {
      if (rec.addr.is_loopback() || disabled_.count({rec.index, rec.addr}) > 0) continue;
      AvahiAddress a;
      to_avahi_address(rec.addr, &a);
      // Each address is bound to its own interface index, so a host with two networks announces on
      // each one only the addresses that belong there.
      int r = avahi_server_add_address(server_, group_, static_cast<AvahiIfIndex>(rec.index), a.proto,
                                       AVAHI_PUBLISH_NO_REVERSE, fqdn.c_str(), &a);
      // A refused address is only logged: the service can still be announced with the others. A
      // refused service or commit below fails the whole call.
      if (r < 0) logger().debug("cannot announce {} on {}: {}", rec.addr.to_string(), rec.name, avahi_strerror(r));
    }
    AvahiStringList* txt = make_txt(service_.txt);
    std::string type(kServiceType);
    // The null domain and host select the server's defaults, so the service points at the current
    // host name, the one the address records above were added under.
    int r = avahi_server_add_service_strlst(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            static_cast<AvahiPublishFlags>(0), service_.instance.c_str(),
                                            type.c_str(), nullptr, nullptr, service_.port, txt);
    avahi_string_list_free(txt);
    if (r < 0) return avahi_error("cannot register the service", r);
    r = avahi_s_entry_group_commit(group_);
    if (r < 0) return avahi_error("cannot register the service", r);
    return {};
  }

  // Drives the records from the server's state. REGISTERING empties the group while the host name
  // is being claimed, and the next RUNNING finds it empty and fills it again.
  static void on_server(AvahiServer* s, AvahiServerState state, void* userdata) {
    auto* self = static_cast<AvahiResponder*>(userdata);
    if (self->server_ == nullptr) self->server_ = s;  // called from inside avahi_server_new
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        // After a host name change the records are added again.
        if (self->group_ != nullptr && avahi_s_entry_group_is_empty(self->group_)) {
          if (auto r = self->add_records(); !r) logger().warn("{}", r.error().detail());
        }
        break;
      case AVAHI_SERVER_COLLISION:
        self->rename_host();
        break;
      case AVAHI_SERVER_REGISTERING:
        if (self->group_ != nullptr) avahi_s_entry_group_reset(self->group_);
        break;
      case AVAHI_SERVER_FAILURE:
        logger().warn("mDNS responder failed: {}", avahi_strerror(avahi_server_errno(s)));
        // Closing the channel ends the run: the waiting loop sees it closed once the queued events
        // are used up.
        if (self->events_ != nullptr) self->events_->close();
        break;
      default:
        break;
    }
  }

  static void on_group(AvahiServer*, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<AvahiResponder*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_COLLISION && g == self->group_) {
      // Another host answers for our host name (two ids sharing their first
      // eight characters): take "marlicot-xxxxxxxx-2" and so on.
      self->rename_host();
    }
  }

  void rename_host() {
    // Avahi derives the next candidate from the current label, so repeated collisions count upward
    // instead of trying the same name again. The result is allocated by Avahi, hence copied into
    // host_label_ before it is freed.
    char* alt = avahi_alternative_host_name(host_label_.c_str());
    logger().info("host name {} is taken; using {}", host_label_, alt);
    host_label_ = alt;
    avahi_free(alt);
    // The old records name the old host, so they are withdrawn before the name changes. The empty
    // group is also what makes on_server add them again.
    if (group_ != nullptr) avahi_s_entry_group_reset(group_);
    avahi_server_set_host_name(server_, host_label_.c_str());
  }

  // Keeps one Instance with its own resolver per interface, protocol and name. A peer reachable
  // over both eth0 and wlan0 therefore has two entries under one name.
  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                        void* userdata) {
    auto* self = static_cast<AvahiResponder*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        InstanceKey key{iface, proto, name};
        if (self->instances_.count(key) > 0) break;
        auto inst = std::make_unique<Instance>();
        inst->self = self;
        inst->name = name;
        inst->resolver = avahi_s_service_resolver_new(self->server_, iface, proto, name, type, domain,
                                                      AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
                                                      &AvahiResponder::on_resolve, inst.get());
        // An instance without a resolver is not stored, so its key stays free for a later NEW
        // event.
        if (inst->resolver == nullptr) break;
        self->instances_.emplace(std::move(key), std::move(inst));
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        auto it = self->instances_.find(InstanceKey{iface, proto, name});
        if (it == self->instances_.end()) break;
        // The resolver goes first, since it holds a pointer to the Instance that the erase
        // destroys.
        avahi_s_service_resolver_free(it->second->resolver);
        self->instances_.erase(it);
        // Gone only when no interface still sees it.
        bool still_seen = false;
        // The entry is already erased here, so the scan sees only the others: losing eth0 while
        // wlan0 remains reports nothing, and losing wlan0 afterwards reports the removal.
        for (const auto& [k, v] : self->instances_) still_seen = still_seen || v->name == name;
        if (!still_seen && self->events_ != nullptr) self->events_->push(RemovedEvent{full_service_name(name)});
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        logger().warn("mDNS browse failed");
        if (self->events_ != nullptr) self->events_->close();
        break;
      default:
        break;
    }
  }

  // Can run repeatedly for one resolver, as when a peer changes its TXT, so each result replaces
  // the stored one. Events other than FOUND leave the last result in place.
  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char*, const char*, const char*, const AvahiAddress* a,
                         uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* inst = static_cast<Instance*>(userdata);
    if (event != AVAHI_RESOLVER_FOUND) return;
    inst->addr = from_avahi_address(a);
    inst->port = port;
    inst->txt.clear();
    for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
      inst->txt.push_back(parse_txt_string(std::string_view(reinterpret_cast<const char*>(
          avahi_string_list_get_text(l)), avahi_string_list_get_size(l))));
    }
    // Avahi's list is newest first; the announced order is the reverse.
    std::reverse(inst->txt.begin(), inst->txt.end());
    inst->self->publish_resolved(name, *inst);
  }

  // One resolved event per service: the addresses every interface's
  // resolver found, the port and TXT of the latest.
  void publish_resolved(const std::string& name, const Instance& latest) {
    if (events_ == nullptr) return;
    ResolvedEvent ev;
    ev.full_name = full_service_name(name);
    ev.port = latest.port;
    ev.txt = latest.txt;
    for (const auto& [k, v] : instances_) {
      if (v->name != name || !v->addr) continue;
      if (std::find(ev.addrs.begin(), ev.addrs.end(), *v->addr) == ev.addrs.end()) ev.addrs.push_back(*v->addr);
    }
    events_->push(std::move(ev));
  }

  // Runs from both shutdown and the destructor. Each pointer is cleared after use, which makes the
  // second call harmless.
  void release() {
    // The worker must stop first: its callbacks use the instances, the browser and the server
    // freed below.
    if (poll_ != nullptr && running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    // Resolvers and the browser belong to the server, so they are freed while it still exists.
    for (auto& [k, v] : instances_) avahi_s_service_resolver_free(v->resolver);
    instances_.clear();
    if (browser_ != nullptr) avahi_s_service_browser_free(browser_);
    browser_ = nullptr;
    // Freeing the server withdraws the records (goodbye packets) without
    // waiting for anything.
    if (server_ != nullptr) avahi_server_free(server_);
    server_ = nullptr;
    group_ = nullptr;  // freed with the server
    // The server was built on this poll's API, so the poll is freed after it.
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    // Wakes a reader still waiting. The channel has to be alive here, so its owner destroys the
    // responder first.
    if (events_ != nullptr) events_->close();
    events_ = nullptr;
  }

  std::set<std::pair<unsigned, asio::ip::address>> disabled_;
  std::vector<AdapterAddress> adapters_;
  ServiceRegistration service_;
  // The name in use now; it moves away from the registered label after a collision.
  std::string host_label_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  AvahiSServiceBrowser* browser_ = nullptr;
  std::map<InstanceKey, std::unique_ptr<Instance>> instances_;
  EventChannel* events_ = nullptr;
  bool running_ = false;
};

}  // namespace

ResponderFactory avahi_responder_factory() {
  return []() -> Result<std::unique_ptr<Responder>> {
    // The log hook is shared by the whole process, so it is installed once, at the first creation,
    // however many runs follow.
    static std::once_flag once;
    std::call_once(once, [] { avahi_set_log_function(&forward_avahi_log); });
    return std::unique_ptr<Responder>(std::make_unique<AvahiResponder>());
  };
}

std::string avahi_txt_wire(const std::vector<TxtEntry>& txt) {
  AvahiStringList* l = make_txt(txt);
  // The first call, without a buffer, only returns the size needed; the second fills the string.
  // The single entry "v" with value "2" takes four bytes: the length 3, then "v=2".
  std::string out(avahi_string_list_serialize(l, nullptr, 0), '\0');
  avahi_string_list_serialize(l, out.data(), out.size());
  avahi_string_list_free(l);
  return out;
}

}  // namespace qf::app::discovery
