#include "support/device_harness/harness.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include "app/clipsync/clip_delivery.h"
#include "app/groups/groups.h"
#include "app/platform/paths.h"
#include "app/state/notices.h"
#include "app/transport/transport.h"
#include "app/updater/updater.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "core/json/json.h"
#include "core/text/unicode.h"
#include "support/decoder_program.h"

namespace qf::test {

namespace {

// "control.json" is a few dozen bytes; anything larger is not ours.
constexpr std::size_t kMaxControlFileBytes = 64 * 1024;

// Command lines are small; a runaway line must not grow without end.
constexpr std::size_t kMaxLineBytes = 1 << 20;

// A raw body travels as Base64 inside one command line, so it stays well
// under the line's limit; the limit is checked on the text's length before
// anything is decoded.
constexpr std::size_t kMaxRawBodyBytes = 512 * 1024;

std::string json_string(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  bytes.resize(kMaxControlFileBytes + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxControlFileBytes) return std::nullopt;
  return bytes;
}

Result<std::uint16_t> parse_port(std::string_view text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) {
    return Error::invalid_argument("bad port: " + std::string(text));
  }
  return static_cast<std::uint16_t>(v);
}

const std::string* text_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The raw-body form of a command line: "body_b64" (canonical padded Base64)
// and "headers" (an object of texts, optional). Header names are lowercased,
// as the shell does for a page's raw-body call.
Result<void, std::string> read_raw_body(const json::Value& msg, app::CommandCall& call) {
  const json::Value* b64 = msg.find("body_b64");
  if (!b64->is_string()) return Unexpected<std::string>{"\"body_b64\" must be a text"};
  const std::string& text = b64->as_string();
  // The decoded size of canonical text: three bytes a group, less its padding.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (text.size() / 4 * 3 - std::min(padding, text.size() / 4 * 3) > kMaxRawBodyBytes) {
    return Unexpected<std::string>{"raw body over " + std::to_string(kMaxRawBodyBytes) + " bytes"};
  }
  auto body = crypto::base64_decode_explained(text);
  if (!body) return Unexpected<std::string>{"bad \"body_b64\": " + body.error()};
  call.raw = true;
  call.body.assign(body->begin(), body->end());
  if (const json::Value* headers = msg.find("headers")) {
    if (!headers->is_object()) return Unexpected<std::string>{"\"headers\" must be an object of texts"};
    for (const auto& m : headers->as_object()) {
      if (!m.value.is_string()) return Unexpected<std::string>{"\"headers\" must be an object of texts"};
      call.headers.emplace_back(text::ascii_lower(m.key), m.value.as_string());
    }
  }
  return {};
}

// A chat item with the file at `path`, as if the device `as` had posted it
// into the group: its item and its envelope name `as`, whatever device
// seals it (every member holds the group's key and can).
Result<proto::Frame> item_posted_as(app::AppState& state, std::string_view as, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::not_found("cannot read the file");
  crypto::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const msg::DeviceInfo device{std::string(as), std::string(as), "linux", ""};
  msg::ChatMeta meta;
  meta.id = crypto::new_uuid_v4();
  meta.created_at = state.clock();
  meta.device_id = device.id;
  meta.device_name = device.name;
  meta.file_name = std::filesystem::path(path).filename().string();
  meta.file_len = bytes.size();
  meta.file_size = bytes.size();
  meta.sha256 = crypto::sha256_hex(bytes);
  return proto::Frame{msg::Chat{device, meta}, std::move(bytes)};
}

// Sends `item` sealed as `as` straight to each member device of the group
// but `as` itself (the relay never: it takes envelopes from their own
// sender only), and answers "ok" or each refusal.
asio::awaitable<void> send_posted_as(app::AppHandle app, std::string group_id, std::string as, proto::Frame item,
                                     std::function<void(bool, std::string)> done) {
  std::vector<std::string> refusals;
  for (const app::groups::SendTarget& target : app::groups::group_send_targets(app.state, group_id)) {
    // The device it names is left out: it refuses its own id from others.
    if (target.device_id == as) continue;
    auto sealed = app::groups::seal_group_message(group_id, target.key, as, item);
    if (!sealed) {
      refusals.push_back(sealed.error());
      continue;
    }
    auto answer = co_await app::transport::peer_request(target.addrs, *sealed, app.net.timings);
    const auto* ack = answer ? std::get_if<msg::Ack>(&answer->message) : nullptr;
    if (!answer) {
      refusals.push_back(target.name + ": " + answer.error());
    } else if (ack != nullptr && !ack->ok) {
      refusals.push_back(target.name + ": " + ack->error.value_or("refused"));
    }
  }
  if (refusals.empty()) {
    done(true, "null");
  } else {
    std::string joined;
    for (const std::string& r : refusals) joined += (joined.empty() ? "" : "; ") + r;
    done(false, json_string(joined));
  }
}

std::uint64_t count_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && v->is_u64() ? v->as_u64() : 0;
}

// Sends `count` texts of `bytes` bytes, one after another, as chat items or
// agent messages to every other member of the group, sealed as any member
// seals them and never checked here first; then answers with what each
// delivery ended with: "ok", or the text the other device refused it with.
asio::awaitable<void> send_member_texts(app::AppHandle app, std::string group_id, bool agent, std::uint64_t bytes,
                                        std::uint64_t count, std::function<void(std::string)> answer) {
  app::AppState& state = app.state;
  json::Value outcomes = json::Value::array();
  for (std::uint64_t i = 0; i < count; ++i) {
    crypto::Bytes text(static_cast<std::size_t>(bytes), static_cast<std::uint8_t>('a' + i % 26));
    proto::Frame frame;
    if (agent) {
      msg::AgentMeta meta;
      meta.id = crypto::new_uuid_v4();
      meta.channel = "default";
      meta.created_at = state.clock();
      meta.text_len = bytes;
      meta.sha256 = crypto::sha256_hex(text);
      frame = proto::Frame{msg::Agent{state.me, std::move(meta)}, std::move(text)};
    } else {
      msg::ChatMeta meta;
      meta.id = crypto::new_uuid_v4();
      meta.created_at = state.clock();
      meta.device_id = state.me.id;
      meta.device_name = state.me.name;
      meta.text_len = bytes;
      meta.sha256 = crypto::sha256_hex(text);
      frame = proto::Frame{msg::Chat{state.me, std::move(meta)}, std::move(text)};
    }
    auto shared = std::make_shared<const proto::Frame>(std::move(frame));
    for (app::groups::SendTarget& target : app::groups::group_send_targets(state, group_id)) {
      auto sent = co_await app::groups::sealed_send(app, std::move(target), shared);
      outcomes.push(json::Value::string(sent ? std::string("ok") : sent.error()));
    }
  }
  answer(json::to_compact(outcomes));
}

}  // namespace

// ---------------------------------------------------------------------------

void LineSink::write(std::string_view line) {
  std::lock_guard lock(mu_);
  out_ << line << '\n';
  out_.flush();
}

void HarnessShell::emit(std::string_view event, std::string payload_json) {
  sink_.write("{\"event\":" + json_string(event) + ",\"target\":null,\"payload\":" + payload_json + "}");
  inner_.emit(event, std::move(payload_json));
}

std::optional<std::string> HarnessShell::emit_to(std::string_view label, std::string_view event,
                                                 std::string payload_json) {
  sink_.write("{\"event\":" + json_string(event) + ",\"target\":" + json_string(label) +
              ",\"payload\":" + payload_json + "}");
  return inner_.emit_to(label, event, std::move(payload_json));
}

void HarnessShell::exit(int code) {
  sink_.write("{\"exit\":" + std::to_string(code) + "}");
  inner_.exit(code);
  exit_code_.store(code < 0 ? 1 : code);
}

void HarnessShell::restart() {
  sink_.write("{\"restart\":true}");
  inner_.restart();
  exit_code_.store(0);
}

std::optional<int> HarnessShell::exit_requested() const {
  const int code = exit_code_.load();
  if (code < 0) return std::nullopt;
  return code;
}

// ---------------------------------------------------------------------------

Result<HarnessOptions> parse_harness_args(const std::vector<std::string>& args) {
  HarnessOptions options;
  options.services.picture_decoder = test::built_decoder_program();
  // Tests never want mDNS on the host's interfaces unless they ask for it.
  bool have_dir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Error::invalid_argument(a + " needs a value");
      return args[++i];
    };
    if (a == "--data-dir" || a == "--data-home") {
      auto v = next();
      if (!v) return v.error();
      if (a == "--data-dir") {
        options.data_dir = *v;
      } else {
        auto dir = app::platform::data_folder_from(*v, std::nullopt);
        if (!dir) return dir.error();
        options.data_dir = *dir;
      }
      have_dir = true;
    } else if (a == "--peer-port" || a == "--control-port") {
      auto v = next();
      if (!v) return v.error();
      auto port = parse_port(*v);
      if (!port) return port.error();
      (a == "--peer-port" ? options.services.peer_port : options.services.control_port) = *port;
    } else if (a == "--no-discovery") {
      options.services.discovery = false;
    } else if (a == "--timings") {
      auto v = next();
      if (!v) return v.error();
      auto t = app::with_timing_overrides(options.services.timings, *v);
      if (!t) return t.error();
      options.services.timings = *t;
    } else if (a == "--pow-bits") {
      // The zero bits of a new nick's proof of work, as the test relay
      // started with the same option demands them.
      auto v = next();
      if (!v) return v.error();
      unsigned bits = 0;
      const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), bits);
      if (ec != std::errc() || end != v->data() + v->size() || bits > 64) {
        return Error::invalid_argument("--pow-bits needs a number from 0 to 64");
      }
      options.services.nick_pow_bits_short = bits;
      options.services.nick_pow_bits_long = bits;
    } else if (a == "--picture-decoder") {
      auto v = next();
      if (!v) return v.error();
      options.services.picture_decoder = *v;
    } else if (a == "--address") {
      // The loopback address of this device: its outgoing connections
      // start there, so each device of a test is a sender of its own.
      auto v = next();
      if (!v) return v.error();
      std::error_code ec;
      const auto ip = asio::ip::make_address(*v, ec);
      if (ec) return Error::invalid_argument("--address wants an IP address");
      options.services.transport_timings.source = ip;
    } else if (a == "--update-key") {
      auto v = next();
      if (!v) return v.error();
      auto key = crypto::hex_decode_key(*v);
      if (!key) return Error::invalid_argument("--update-key wants 64 hex digits");
      options.update_key = *key;
    } else {
      return Error::invalid_argument("unknown option " + a);
    }
  }
  if (!have_dir) return Error::invalid_argument("--data-dir or --data-home is required");
  return options;
}

// ---------------------------------------------------------------------------

DeviceHarness::DeviceHarness(HarnessShell& shell, LineSink& sink, std::unique_ptr<app::RunningApp> app)
    : shell_(shell), sink_(sink), app_(std::move(app)) {}

DeviceHarness::~DeviceHarness() {
  if (app_) app_->shutdown();
}

Result<std::unique_ptr<DeviceHarness>> DeviceHarness::start(HarnessShell& shell, LineSink& sink,
                                                            HarnessOptions options, const app::ServiceHooks& hooks) {
  const auto began = std::chrono::steady_clock::now();
  app::SetupOptions setup;
  setup.data_dir = options.data_dir;
  setup.services = std::move(options.services);
  if (options.update_key) {
    setup.prepare_state = [key = *options.update_key](app::AppState& state) {
      app::updater::set_trusted_key(state, key);
    };
  }
  auto app = app::setup_app(shell, hooks, std::move(setup));
  if (!app) return app.error();
  std::unique_ptr<DeviceHarness> h(new DeviceHarness(shell, sink, std::move(*app)));
  h->start_time_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  return h;
}

std::string DeviceHarness::state_json() {
  app::AppState& state = app_->state();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("device_id");
  w.string(state.me.id);
  w.key("device_name");
  w.string(state.me.name);
  w.key("data_dir");
  w.string(state.data_dir.string());
  w.key("listen_port");
  w.u64(state.listen_port.load());
  w.key("control");
  auto control = read_small_file(state.data_dir / "control.json");
  auto parsed = control ? json::parse(*control) : json::Decoded<json::Value>(json::DecodeError{"absent"});
  if (parsed) {
    w.value(*parsed);
  } else {
    w.null();
  }
  w.key("sync_enabled");
  w.boolean(state.sync_enabled.load());
  w.key("agent_access");
  w.boolean(state.agent_access.load());
  w.key("peers");
  std::vector<app::Peer> peers;
  {
    auto table = state.peers.lock();
    for (const auto& [id, peer] : *table) peers.push_back(peer);
  }
  std::sort(peers.begin(), peers.end(), [](const app::Peer& a, const app::Peer& b) { return a.id < b.id; });
  w.begin_array();
  for (const auto& p : peers) app::write_peer(w, p);
  w.end_array();
  w.key("tasks");
  w.u64(app_->runtime().task_count());
  w.key("start_ms");
  w.u64(static_cast<std::uint64_t>(start_time_.count()));
  w.end_object();
  return out;
}

void DeviceHarness::reply(const std::string& id_json, std::string_view cmd, bool ok, std::string_view json) {
  sink_.write("{\"id\":" + id_json + ",\"cmd\":" + json_string(cmd) + ",\"ok\":" + (ok ? "true" : "false") +
              (ok ? ",\"result\":" : ",\"error\":") + std::string(json) + "}");
}

bool DeviceHarness::handle_line(std::string_view line) {
  if (quit_) return false;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) {
    const std::string why = parsed ? std::string("expected an object") : parsed.error().display();
    sink_.write("{\"id\":null,\"cmd\":null,\"ok\":false,\"error\":" + json_string("bad command line: " + why) + "}");
    return true;
  }
  const json::Value& msg = *parsed;
  const json::Value* id = msg.find("id");
  const std::string id_json = id ? json::to_compact(*id) : "null";
  const std::string* cmd = text_arg(msg, "cmd");
  if (!cmd) {
    reply(id_json, "", false, json_string("missing \"cmd\""));
    return true;
  }
  const json::Value* args_value = msg.find("args");
  const json::Value args = args_value && args_value->is_object() ? *args_value : json::Value::object();
  const bool raw = msg.find("body_b64") != nullptr;

  if (handler_) {
    app::CommandCall call;
    call.name = *cmd;
    call.args_json = json::to_compact(args);
    if (raw) {
      if (auto read = read_raw_body(msg, call); !read) {
        reply(id_json, *cmd, false, json_string(read.error()));
        return true;
      }
    }
    call.window_label = std::string(app::kMainWindow);
    call.local_page = true;
    const std::string name = *cmd;
    bool known = handler_(std::move(call), [this, id_json, name](bool ok, std::string json) {
      reply(id_json, name, ok, json);
    });
    if (known) return true;
  }

  if (*cmd == "state") {
    reply(id_json, *cmd, true, state_json());
  } else if (*cmd == "notice") {
    const std::string* text = text_arg(args, "text");
    app::emit_notice(shell_, text ? *text : std::string());
    reply(id_json, *cmd, true, "null");
  } else if (*cmd == "pet_event") {
    const std::string* kind = text_arg(args, "kind");
    const std::string* name = text_arg(args, "name");
    const std::string* text = text_arg(args, "text");
    app::emit_pet_event(shell_, kind ? *kind : "", name ? *name : "", text ? *text : "");
    reply(id_json, *cmd, true, "null");
  } else if (*cmd == "share_picture_file") {
    // The file's bytes shared as an image clip just as they are, to every
    // device this one shares its clipboard with: what a member that sends
    // its own crafted bytes would do (this device's own clipboard keeps
    // only the chunks that decide how a picture looks).
    const std::string* path = text_arg(args, "path");
    std::ifstream in(path ? *path : std::string(), std::ios::binary);
    if (!path || !in) {
      reply(id_json, *cmd, false, json_string("cannot read the file"));
      return true;
    }
    crypto::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    app::clipsync::GroupClipboardHost host(app_->handle());
    host.share_local_clip([&bytes]() -> std::optional<app::clipboard::OutgoingClip> {
      app::clipboard::OutgoingClip clip;
      clip.meta.id = crypto::new_uuid_v4();
      clip.meta.kind = msg::ClipKind::kImage;
      clip.meta.sha256 = crypto::sha256_hex(bytes);
      clip.payload = proto::Payload(std::move(bytes));
      return clip;
    });
    reply(id_json, *cmd, true, "null");
  } else if (*cmd == "post_picture_as") {
    // What a member can do that names another device: the file posted into
    // the group's chat under the device id `as` (another member's, or one
    // made up), sent from this device's address. Answered once every
    // member answered.
    const std::string* group_id = text_arg(args, "groupId");
    const std::string* as = text_arg(args, "as");
    const std::string* path = text_arg(args, "path");
    auto item = group_id && as && path ? item_posted_as(app_->state(), *as, *path)
                                       : Result<proto::Frame>(Error::invalid_argument("groupId, as and path"));
    if (!item) {
      reply(id_json, *cmd, false, json_string(item.error().detail()));
      return true;
    }
    auto done = [this, id_json, name = *cmd](bool ok, std::string json) { reply(id_json, name, ok, json); };
    app_->handle().runtime.spawn("post as", send_posted_as(app_->handle(), *group_id, *as, std::move(*item), done));
  } else if (*cmd == "send_member_texts") {
    // {groupId, kind: "chat" or "agent", bytes, count}: see send_member_texts.
    const std::string* group_id = text_arg(args, "groupId");
    const std::string* kind = text_arg(args, "kind");
    if (!group_id || !kind || (*kind != "chat" && *kind != "agent")) {
      reply(id_json, *cmd, false, json_string("groupId and kind (chat or agent) are needed"));
      return true;
    }
    const std::string name = *cmd;
    auto answer = [this, id_json, name](std::string outcomes) { reply(id_json, name, true, outcomes); };
    app_->handle().runtime.spawn("harness texts", send_member_texts(app_->handle(), *group_id, *kind == "agent",
                                                                   count_arg(args, "bytes"), count_arg(args, "count"),
                                                                   std::move(answer)));
  } else if (*cmd == "quit") {
    reply(id_json, *cmd, true, "null");
    quit_ = true;
    return false;
  } else {
    reply(id_json, *cmd, false, json_string("unknown command"));
  }
  return !shell_.exit_requested();
}

int DeviceHarness::run(int fd) {
  std::string pending;
  char buf[4096];
  bool more = true;
  while (more && !shell_.exit_requested()) {
    pollfd p{fd, POLLIN, 0};
    // Wakes now and then to notice an exit the shell was asked for.
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    ssize_t n = r < 0 ? -1 : ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    const bool eof = n <= 0;
    if (!eof) pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; more && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") != std::string_view::npos) more = handle_line(line);
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) {
      sink_.write("{\"id\":null,\"cmd\":null,\"ok\":false,\"error\":\"command line too long\"}");
      pending.clear();
    }
    if (eof) {
      if (more && pending.find_first_not_of(" \t\r") != std::string::npos) handle_line(pending);
      break;
    }
  }
  app_->shutdown();
  return shell_.exit_requested().value_or(0);
}

}  // namespace qf::test
