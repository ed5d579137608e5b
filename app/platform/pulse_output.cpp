// The blocking "simple" client interface would be enough for writing, but it
// cannot bound its connect: a server socket that accepts and never answers
// would hang the player thread, and with it shutdown. So each stream runs its
// own small main loop here, and every wait on the server has a deadline.
#include "app/platform/pulse_output.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/platform/shared_library.h"
#include "core/log/log.h"

namespace qf::app::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The client library, opened at the first stream rather than linked: it
// brings a dozen libraries (D-Bus, systemd, gcrypt, ...) whose loading would
// cost every start of the program time and memory. The functions this file
// calls, taken from the opened library.
struct PulseApi {
  SharedLibrary lib;
  decltype(&pa_mainloop_new) mainloop_new = nullptr;
  decltype(&pa_mainloop_free) mainloop_free = nullptr;
  decltype(&pa_mainloop_get_api) mainloop_get_api = nullptr;
  decltype(&pa_mainloop_prepare) mainloop_prepare = nullptr;
  decltype(&pa_mainloop_poll) mainloop_poll = nullptr;
  decltype(&pa_mainloop_dispatch) mainloop_dispatch = nullptr;
  decltype(&pa_proplist_new) proplist_new = nullptr;
  decltype(&pa_proplist_sets) proplist_sets = nullptr;
  decltype(&pa_proplist_free) proplist_free = nullptr;
  decltype(&pa_context_new_with_proplist) context_new_with_proplist = nullptr;
  decltype(&pa_context_connect) context_connect = nullptr;
  decltype(&pa_context_get_state) context_get_state = nullptr;
  decltype(&pa_context_get_sink_info_list) context_get_sink_info_list = nullptr;
  decltype(&pa_context_disconnect) context_disconnect = nullptr;
  decltype(&pa_context_unref) context_unref = nullptr;
  decltype(&pa_stream_new_with_proplist) stream_new_with_proplist = nullptr;
  decltype(&pa_stream_connect_playback) stream_connect_playback = nullptr;
  decltype(&pa_stream_get_state) stream_get_state = nullptr;
  decltype(&pa_stream_writable_size) stream_writable_size = nullptr;
  decltype(&pa_stream_write) stream_write = nullptr;
  decltype(&pa_stream_drain) stream_drain = nullptr;
  decltype(&pa_stream_get_buffer_attr) stream_get_buffer_attr = nullptr;
  decltype(&pa_stream_disconnect) stream_disconnect = nullptr;
  decltype(&pa_stream_unref) stream_unref = nullptr;
  decltype(&pa_operation_get_state) operation_get_state = nullptr;
  decltype(&pa_operation_cancel) operation_cancel = nullptr;
  decltype(&pa_operation_unref) operation_unref = nullptr;
  decltype(&pa_sample_spec_valid) sample_spec_valid = nullptr;
  decltype(&pa_frame_size) frame_size = nullptr;
};

Result<PulseApi, std::string> open_pulse(const std::string& file_name) {
  return SharedLibrary::open_table<PulseApi>(file_name, [](PulseApi& api, auto take) {
    take(api.mainloop_new, "pa_mainloop_new");
    take(api.mainloop_free, "pa_mainloop_free");
    take(api.mainloop_get_api, "pa_mainloop_get_api");
    take(api.mainloop_prepare, "pa_mainloop_prepare");
    take(api.mainloop_poll, "pa_mainloop_poll");
    take(api.mainloop_dispatch, "pa_mainloop_dispatch");
    take(api.proplist_new, "pa_proplist_new");
    take(api.proplist_sets, "pa_proplist_sets");
    take(api.proplist_free, "pa_proplist_free");
    take(api.context_new_with_proplist, "pa_context_new_with_proplist");
    take(api.context_connect, "pa_context_connect");
    take(api.context_get_state, "pa_context_get_state");
    take(api.context_get_sink_info_list, "pa_context_get_sink_info_list");
    take(api.context_disconnect, "pa_context_disconnect");
    take(api.context_unref, "pa_context_unref");
    take(api.stream_new_with_proplist, "pa_stream_new_with_proplist");
    take(api.stream_connect_playback, "pa_stream_connect_playback");
    take(api.stream_get_state, "pa_stream_get_state");
    take(api.stream_writable_size, "pa_stream_writable_size");
    take(api.stream_write, "pa_stream_write");
    take(api.stream_drain, "pa_stream_drain");
    take(api.stream_get_buffer_attr, "pa_stream_get_buffer_attr");
    take(api.stream_disconnect, "pa_stream_disconnect");
    take(api.stream_unref, "pa_stream_unref");
    take(api.operation_get_state, "pa_operation_get_state");
    take(api.operation_cancel, "pa_operation_cancel");
    take(api.operation_unref, "pa_operation_unref");
    take(api.sample_spec_valid, "pa_sample_spec_valid");
    take(api.frame_size, "pa_frame_size");
  });
}

// The library, opened once for the process and kept open to its end (every
// stream of every device shares it, and it is never changed once open). The
// loader's error, logged once, when it cannot be opened.
const Result<PulseApi, std::string>& pulse_api() {
  static const Result<PulseApi, std::string> api = [] {
    auto opened = open_pulse(kPulseLibrary);
    if (!opened) {
      qf::log::get("platform").warn("cannot load the sound server's client library, sounds stay silent: {}",
                                    opened.error());
    }
    return opened;
  }();
  return api;
}

// One connection to the server: a main loop and a context, closed together.
class Connection {
 public:
  explicit Connection(const PulseApi& api) : api_(api) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ctx_) {
      api_.context_disconnect(ctx_);
      api_.context_unref(ctx_);
    }
    if (loop_) api_.mainloop_free(loop_);
  }

  // Connects, never starting a server of its own; false when the server is
  // missing, refuses us, or does not answer before the deadline.
  bool connect(const std::string& server, SteadyClock::time_point deadline) {
    loop_ = api_.mainloop_new();
    if (!loop_) return false;
    pa_proplist* props = api_.proplist_new();
    api_.proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quillfern");
    ctx_ = api_.context_new_with_proplist(api_.mainloop_get_api(loop_), "Quillfern", props);
    api_.proplist_free(props);
    if (!ctx_) return false;
    if (api_.context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return false;
    }
    return wait_until(deadline, [this] {
      const pa_context_state_t st = api_.context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return 1;
      return PA_CONTEXT_IS_GOOD(st) ? 0 : -1;
    });
  }

  // Runs the loop until `check` gives 1 (true) or -1 (false), or the deadline
  // passes (false). The loop never sleeps past the deadline.
  template <class Check>
  bool wait_until(SteadyClock::time_point deadline, Check check) {
    for (;;) {
      const int verdict = check();
      if (verdict != 0) return verdict > 0;
      if (!alive()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      if (!run_once(left)) return false;
    }
  }

  // One pass of the loop, waiting at most `limit` for something to happen.
  bool run_once(std::chrono::microseconds limit) {
    const int timeout_us = static_cast<int>(std::min<long long>(limit.count(), 1'000'000'000));
    if (api_.mainloop_prepare(loop_, timeout_us) < 0) return false;
    if (api_.mainloop_poll(loop_) < 0) return false;
    return api_.mainloop_dispatch(loop_) >= 0;
  }

  bool alive() const { return ctx_ && PA_CONTEXT_IS_GOOD(api_.context_get_state(ctx_)); }

  pa_context* context() const { return ctx_; }
  const PulseApi& api() const { return api_; }

  // The names of the server's output devices, in the server's order.
  std::vector<std::string> sink_names(SteadyClock::time_point deadline) {
    struct Listing {
      std::vector<std::string> names;
      bool done = false;
    } listing;
    pa_operation* op = api_.context_get_sink_info_list(
        ctx_,
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* l = static_cast<Listing*>(user);
          if (eol != 0 || !info) {
            l->done = true;
            return;
          }
          if (info->name) l->names.emplace_back(info->name);
        },
        &listing);
    if (!op) return {};
    const bool ok = wait_until(deadline, [&] { return listing.done ? 1 : 0; });
    if (!ok) api_.operation_cancel(op);
    api_.operation_unref(op);
    return ok ? listing.names : std::vector<std::string>{};
  }

 private:
  const PulseApi& api_;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace

class PulseOutput::Impl {
 public:
  Impl(std::unique_ptr<Connection> conn, pa_stream* stream, std::size_t frame_bytes, int rate,
       const PulseOptions& options)
      : conn_(std::move(conn)),
        api_(conn_->api()),
        stream_(stream),
        frame_bytes_(frame_bytes),
        rate_(rate),
        options_(options) {}

  ~Impl() {
    api_.stream_disconnect(stream_);
    api_.stream_unref(stream_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool write(std::span<const float> samples) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(samples.data());
    std::size_t left = samples.size_bytes();
    auto deadline = SteadyClock::now() + options_.stall_timeout;
    while (left > 0) {
      if (!stream_good()) return false;
      std::size_t room = api_.stream_writable_size(stream_);
      if (room == static_cast<std::size_t>(-1)) return false;
      room -= room % frame_bytes_;
      if (room == 0) {
        // Wait for the server to ask for more; a server that stops asking
        // for longer than the stall bound loses this sound.
        if (!conn_->wait_until(deadline, [&] {
              if (!stream_good()) return -1;
              return api_.stream_writable_size(stream_) >= frame_bytes_ ? 1 : 0;
            })) {
          return false;
        }
        continue;
      }
      const std::size_t n = std::min(room, left);
      if (api_.stream_write(stream_, at, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return false;
      at += n;
      left -= n;
      deadline = SteadyClock::now() + options_.stall_timeout;
      // Let the loop send what was queued without waiting.
      if (!conn_->run_once(std::chrono::microseconds(0))) return false;
    }
    return true;
  }

  void drain() {
    bool done = false;
    pa_operation* op = api_.stream_drain(
        stream_, [](pa_stream*, int, void* user) { *static_cast<bool*>(user) = true; }, &done);
    if (!op) return;
    // Draining takes as long as the server's buffer holds sound; allow that
    // plus the stall bound.
    auto buffered = std::chrono::milliseconds(0);
    if (const pa_buffer_attr* attr = api_.stream_get_buffer_attr(stream_); attr && rate_ > 0) {
      buffered = std::chrono::milliseconds(static_cast<long long>(attr->tlength) * 1000 /
                                           (static_cast<long long>(rate_) * static_cast<long long>(frame_bytes_)));
    }
    const auto deadline = SteadyClock::now() + buffered + options_.stall_timeout;
    if (!conn_->wait_until(deadline, [&] {
          if (done) return 1;
          return api_.operation_get_state(op) == PA_OPERATION_RUNNING && stream_good() ? 0 : -1;
        })) {
      api_.operation_cancel(op);
    }
    api_.operation_unref(op);
  }

 private:
  bool stream_good() const { return PA_STREAM_IS_GOOD(api_.stream_get_state(stream_)); }

  std::unique_ptr<Connection> conn_;
  const PulseApi& api_;
  pa_stream* stream_;
  std::size_t frame_bytes_;
  int rate_;
  PulseOptions options_;
};

namespace {

pa_stream* open_on(Connection& conn, const pa_sample_spec& spec, const char* device,
                   SteadyClock::time_point deadline) {
  const PulseApi& api = conn.api();
  pa_proplist* props = api.proplist_new();
  // Desktops route and mix event sounds by this role.
  api.proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
  pa_stream* stream = api.stream_new_with_proplist(conn.context(), "notification", &spec, nullptr, props);
  api.proplist_free(props);
  if (!stream) return nullptr;
  bool ok = api.stream_connect_playback(stream, device, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) >= 0 &&
            conn.wait_until(deadline, [&api, stream] {
              const pa_stream_state_t st = api.stream_get_state(stream);
              if (st == PA_STREAM_READY) return 1;
              return PA_STREAM_IS_GOOD(st) ? 0 : -1;
            });
  if (!ok) {
    api.stream_disconnect(stream);
    api.stream_unref(stream);
    return nullptr;
  }
  return stream;
}

}  // namespace

std::unique_ptr<PulseOutput> PulseOutput::open(const PulseOptions& options, int rate, int channels) {
  const auto& loaded = pulse_api();
  if (!loaded) return nullptr;
  const PulseApi& api = *loaded;
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<std::uint32_t>(rate);
  spec.channels = static_cast<std::uint8_t>(channels);
  if (rate <= 0 || channels <= 0 || channels > static_cast<int>(PA_CHANNELS_MAX) || !api.sample_spec_valid(&spec)) {
    return nullptr;
  }

  const auto deadline = SteadyClock::now() + options.connect_timeout;
  auto conn = std::make_unique<Connection>(api);
  if (!conn->connect(options.server, deadline)) return nullptr;

  // The default device first; when no stream opens there, each device in
  // the server's order.
  pa_stream* stream = open_on(*conn, spec, nullptr, deadline);
  if (!stream) {
    for (const std::string& name : conn->sink_names(deadline)) {
      stream = open_on(*conn, spec, name.c_str(), deadline);
      if (stream) break;
    }
  }
  if (!stream) return nullptr;
  return std::unique_ptr<PulseOutput>(
      new PulseOutput(std::make_unique<Impl>(std::move(conn), stream, api.frame_size(&spec), rate, options)));
}

PulseOutput::PulseOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseOutput::~PulseOutput() = default;

Result<void, std::string> check_pulse_library(const std::string& file_name) {
  auto opened = open_pulse(file_name);
  if (!opened) return Unexpected{std::move(opened.error())};
  return {};
}

bool PulseOutput::write(std::span<const float> samples) { return impl_->write(samples); }
void PulseOutput::drain() { impl_->drain(); }

}  // namespace qf::app::platform
