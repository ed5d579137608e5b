// Inbound group envelopes: open, check the sender, record the member, hand
// the inner message to the handler of its kind.
#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "app/groups/groups.h"
#include "app/groups/kind_seams.h"
#include "core/crypto/aead.h"
#include "core/crypto/derived_ids.h"
#include "core/json/json.h"

namespace qf::app::groups {

namespace {

proto::Frame ack_frame(bool ok, std::optional<std::string> error = std::nullopt) {
  return proto::Frame{msg::Ack{ok, std::move(error)}, {}};
}

proto::Frame refuse(std::string_view text) { return ack_frame(false, std::string(text)); }

proto::Frame ack_of(const TextResult<void>& result) {
  return result ? ack_frame(true) : ack_frame(false, result.error());
}

// The field of the inner message that names its sender; none for kinds that
// have no business inside an envelope.
std::optional<std::string_view> sender_of(const msg::Message& m) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::Hello> || std::is_same_v<T, msg::LinkStart> ||
                      std::is_same_v<T, msg::NearbyAsk> || std::is_same_v<T, msg::NearbyAnswer>) {
          return std::string_view(v.device.id);
        } else if constexpr (std::is_same_v<T, msg::Clip> || std::is_same_v<T, msg::Agent> ||
                             std::is_same_v<T, msg::Chat> || std::is_same_v<T, msg::ChatSync> ||
                             std::is_same_v<T, msg::Prefs> || std::is_same_v<T, msg::Call> ||
                             std::is_same_v<T, msg::AccountShare> || std::is_same_v<T, msg::ChatBatch>) {
          return std::string_view(v.from.id);
        } else if constexpr (std::is_same_v<T, msg::Contact>) {
          return std::string_view(v.from);
        } else if constexpr (std::is_same_v<T, msg::Leave>) {
          return std::string_view(v.device_id);
        } else {
          return std::nullopt;
        }
      },
      m);
}

proto::Frame handle_leave(AppHandle app, const std::string& group_id, const msg::Leave& leave) {
  {
    auto config = app.state.config.lock();
    if (storage::Group* group = storage::find_group(*config, group_id)) {
      remove_group_member(group->members, leave.device_id);
    }
    storage::save_config(*config, app.state.data_dir);
  }
  emit_state_changed(app.shell);
  return ack_frame(true);
}

}  // namespace

void remove_group_member(std::vector<storage::Member>& members, std::string_view device_id) {
  std::erase_if(members, [&](const storage::Member& m) { return m.id == device_id; });
}

namespace {

template <class Switch>
bool shared_with(const std::vector<storage::Group>& groups, std::string_view device_id, Switch on) {
  return std::any_of(groups.begin(), groups.end(), [&](const storage::Group& g) {
    return on(g) && std::any_of(g.members.begin(), g.members.end(),
                                [&](const storage::Member& m) { return m.id == device_id; });
  });
}

}  // namespace

bool clipboard_shared_with(const std::vector<storage::Group>& groups, std::string_view device_id) {
  return shared_with(groups, device_id, [](const storage::Group& g) { return g.clipboard; });
}

bool agents_shared_with(const std::vector<storage::Group>& groups, std::string_view device_id) {
  return shared_with(groups, device_id, [](const storage::Group& g) { return g.agents; });
}

asio::awaitable<proto::Frame> handle_sealed(AppHandle app, std::string group_id, std::string from,
                                            crypto::Bytes payload, std::optional<SocketAddr> peer_addr) {
  AppState& state = app.state;

  // The group, or this pair's direct group derived but not yet stored: it is
  // kept only once the envelope proves to come from that device.
  std::optional<storage::Group> group = group_copy(state, group_id);
  bool direct_pending = false;
  if (!group) {
    if (crypto::dm_id(state.me.id, from) != group_id) co_return refuse(kNotMember);
    TextResult<storage::Group> derived = [&] {
      auto config = state.config.lock();
      return derive_direct_group(*config, state.me.id, from, state.clock());
    }();
    if (!derived || derived->id != group_id) co_return refuse(kNotMember);
    group = std::move(*derived);
    direct_pending = true;
  }

  auto key = decode_group_key(group->key);
  if (!key) co_return refuse(kNotMember);
  if (from == state.me.id) co_return refuse(kOwnMessage);

  // The crypto library's own wording stays out of the answer.
  auto plain = crypto::aead_open(*key, crypto::sealed_aad(group_id, from), payload);
  if (!plain) co_return refuse(kCannotDecrypt);
  // The sealed copy is no longer needed; the opened one becomes the inner
  // payload in place (left empty then, wiped after a failure).
  crypto::Bytes().swap(payload);
  auto inner = proto::decode_frame_in_place(*plain);
  crypto::wipe(plain->data(), plain->size());
  if (!inner) co_return refuse(fmt::format("bad inner frame: {}", inner.error().display()));

  auto sender = sender_of(inner->message);
  if (!sender || *sender != from) co_return refuse(kSenderMismatch);

  if (direct_pending) {
    auto stored = open_direct_group(app, from, false);
    if (!stored || stored->id != group_id) co_return refuse(kNotMember);
    group = std::move(*stored);
  }

  const std::string& gid = group->id;
  msg::Message& m = inner->message;

  if (auto* hello = std::get_if<msg::Hello>(&m)) {
    std::optional<SocketAddr> addr;
    if (peer_addr) addr = transport::plain_addr(peer_addr->ip, hello->port);
    upsert_group_member(app, gid, hello->device, addr);
    co_return ack_frame(true);
  }
  if (auto* clip = std::get_if<msg::Clip>(&m)) {
    upsert_group_member(app, gid, clip->from, std::nullopt);
    bool accepted = group->clipboard;
    if (!accepted) {
      auto config = state.config.lock();
      accepted = clipboard_shared_with(config->groups, from);
    }
    if (!accepted) co_return refuse(clipboard_off_error(state.me.name, group->name));
    co_return ack_of(co_await deliver_clip(app, clip->from.name, *clip, std::move(inner->payload)));
  }
  if (auto* agent = std::get_if<msg::Agent>(&m)) {
    upsert_group_member(app, gid, agent->from, std::nullopt);
    // Access off answers first, whatever the group. The sender reaches a
    // device through the first agents-enabled group listing it, so another
    // such group shared with the sender lets the message in too.
    if (!state.agent_access.load()) co_return refuse(kAgentAccessOff);
    bool accepted = group->agents;
    if (!accepted) {
      auto config = state.config.lock();
      accepted = agents_shared_with(config->groups, from);
    }
    if (!accepted) co_return refuse(agents_off_error(state.me.name, group->name));
    co_return ack_of(deliver_agent(app, agent->from.name, *agent, inner->payload));
  }
  if (auto* chat = std::get_if<msg::Chat>(&m)) {
    upsert_group_member(app, gid, chat->from, std::nullopt);
    co_return ack_of(deliver_chat(app, gid, *chat, inner->payload));
  }
  if (auto* sync = std::get_if<msg::ChatSync>(&m)) {
    upsert_group_member(app, gid, sync->from, std::nullopt);
    auto answer = seal_group_message(gid, *key, state.me.id, chat_batch_for(app, gid, *sync));
    if (!answer) co_return refuse(answer.error());
    co_return std::move(*answer);
  }
  if (auto* prefs = std::get_if<msg::Prefs>(&m)) {
    upsert_group_member(app, gid, prefs->from, std::nullopt);
    handle_prefs(app, gid, from, prefs->at, std::move(prefs->appearance));
    co_return ack_frame(true);
  }
  if (auto* call = std::get_if<msg::Call>(&m)) {
    upsert_group_member(app, gid, call->from, std::nullopt);
    co_return ack_of(deliver_call(app, gid, *call));
  }
  if (auto* share = std::get_if<msg::AccountShare>(&m)) {
    upsert_group_member(app, gid, share->from, std::nullopt);
    if (group->contact) co_return refuse(kNotHere);
    co_return ack_of(deliver_account_share(app, gid, from, share->from.name, inner->payload));
  }
  if (auto* leave = std::get_if<msg::Leave>(&m)) co_return handle_leave(app, gid, *leave);
  // chat_batch unasked, contact, link_start, nearby_ask, nearby_answer.
  co_return refuse(kUnexpectedMessage);
}

void install_group_handlers(AppHandle app, transport::InboundHandlers& handlers) {
  handlers.sealed = [app](transport::TransportHost&, msg::Sealed sealed, crypto::Bytes payload,
                          SocketAddr remote) -> asio::awaitable<proto::Frame> {
    return handle_sealed(app, std::move(sealed.group), std::move(sealed.from), std::move(payload), remote);
  };
}

// ---------------------------------------------------------------------------

void handle_prefs(AppHandle app, std::string_view group_id, std::string_view sender, std::uint64_t at,
                  std::string appearance) {
  std::optional<std::string> changed;
  bool answer_sender = false;
  {
    auto config = app.state.config.lock();
    if (!config->appearance_group || *config->appearance_group != group_id) return;
    if (at == config->appearance_at) return;
    if (at > config->appearance_at) {
      config->appearance = appearance;
      config->appearance_at = at;
      storage::save_config(*config, app.state.data_dir);
      changed = std::move(appearance);
    } else {
      answer_sender = true;
    }
  }
  if (changed) {
    std::string payload;
    json::Writer(payload).string(*changed);
    app.shell.emit("appearance-changed", std::move(payload));
  }
  if (answer_sender) broadcast_prefs(app, std::string(sender));
}

}  // namespace qf::app::groups
