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

namespace qf::app::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One connection to the server: a main loop and a context, closed together.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  // Connects, never starting a server of its own; false when the server is
  // missing, refuses us, or does not answer before the deadline.
  bool connect(const std::string& server, SteadyClock::time_point deadline) {
    loop_ = pa_mainloop_new();
    if (!loop_) return false;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quillfern");
    ctx_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Quillfern", props);
    pa_proplist_free(props);
    if (!ctx_) return false;
    if (pa_context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return false;
    }
    return wait_until(deadline, [this] {
      const pa_context_state_t st = pa_context_get_state(ctx_);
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
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(limit.count(), 1'000'000'000))) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  bool alive() const { return ctx_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); }

  pa_context* context() const { return ctx_; }

  // The names of the server's output devices, in the server's order.
  std::vector<std::string> sink_names(SteadyClock::time_point deadline) {
    struct Listing {
      std::vector<std::string> names;
      bool done = false;
    } listing;
    pa_operation* op = pa_context_get_sink_info_list(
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
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok ? listing.names : std::vector<std::string>{};
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace

class PulseOutput::Impl {
 public:
  Impl(std::unique_ptr<Connection> conn, pa_stream* stream, std::size_t frame_bytes, int rate,
       const PulseOptions& options)
      : conn_(std::move(conn)), stream_(stream), frame_bytes_(frame_bytes), rate_(rate), options_(options) {}

  ~Impl() {
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool write(std::span<const float> samples) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(samples.data());
    std::size_t left = samples.size_bytes();
    auto deadline = SteadyClock::now() + options_.stall_timeout;
    while (left > 0) {
      if (!stream_good()) return false;
      std::size_t room = pa_stream_writable_size(stream_);
      if (room == static_cast<std::size_t>(-1)) return false;
      room -= room % frame_bytes_;
      if (room == 0) {
        // Wait for the server to ask for more; a server that stops asking
        // for longer than the stall bound loses this sound.
        if (!conn_->wait_until(deadline, [&] {
              if (!stream_good()) return -1;
              return pa_stream_writable_size(stream_) >= frame_bytes_ ? 1 : 0;
            })) {
          return false;
        }
        continue;
      }
      const std::size_t n = std::min(room, left);
      if (pa_stream_write(stream_, at, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return false;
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
    pa_operation* op = pa_stream_drain(
        stream_, [](pa_stream*, int, void* user) { *static_cast<bool*>(user) = true; }, &done);
    if (!op) return;
    // Draining takes as long as the server's buffer holds sound; allow that
    // plus the stall bound.
    auto buffered = std::chrono::milliseconds(0);
    if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_); attr && rate_ > 0) {
      buffered = std::chrono::milliseconds(static_cast<long long>(attr->tlength) * 1000 /
                                           (static_cast<long long>(rate_) * static_cast<long long>(frame_bytes_)));
    }
    const auto deadline = SteadyClock::now() + buffered + options_.stall_timeout;
    if (!conn_->wait_until(deadline, [&] {
          if (done) return 1;
          return pa_operation_get_state(op) == PA_OPERATION_RUNNING && stream_good() ? 0 : -1;
        })) {
      pa_operation_cancel(op);
    }
    pa_operation_unref(op);
  }

 private:
  bool stream_good() const { return PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }

  std::unique_ptr<Connection> conn_;
  pa_stream* stream_;
  std::size_t frame_bytes_;
  int rate_;
  PulseOptions options_;
};

namespace {

pa_stream* open_on(Connection& conn, const pa_sample_spec& spec, const char* device,
                   SteadyClock::time_point deadline) {
  pa_proplist* props = pa_proplist_new();
  // Desktops route and mix event sounds by this role.
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
  pa_stream* stream = pa_stream_new_with_proplist(conn.context(), "notification", &spec, nullptr, props);
  pa_proplist_free(props);
  if (!stream) return nullptr;
  bool ok = pa_stream_connect_playback(stream, device, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) >= 0 &&
            conn.wait_until(deadline, [stream] {
              const pa_stream_state_t st = pa_stream_get_state(stream);
              if (st == PA_STREAM_READY) return 1;
              return PA_STREAM_IS_GOOD(st) ? 0 : -1;
            });
  if (!ok) {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return nullptr;
  }
  return stream;
}

}  // namespace

std::unique_ptr<PulseOutput> PulseOutput::open(const PulseOptions& options, int rate, int channels) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<std::uint32_t>(rate);
  spec.channels = static_cast<std::uint8_t>(channels);
  if (rate <= 0 || channels <= 0 || channels > static_cast<int>(PA_CHANNELS_MAX) || !pa_sample_spec_valid(&spec)) {
    return nullptr;
  }

  const auto deadline = SteadyClock::now() + options.connect_timeout;
  auto conn = std::make_unique<Connection>();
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
      new PulseOutput(std::make_unique<Impl>(std::move(conn), stream, pa_frame_size(&spec), rate, options)));
}

PulseOutput::PulseOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseOutput::~PulseOutput() = default;

bool PulseOutput::write(std::span<const float> samples) { return impl_->write(samples); }
void PulseOutput::drain() { impl_->drain(); }

}  // namespace qf::app::platform
