// The user's side of contacts: requests and answers, blocking, ending a
// contact chat, choosing this account's devices in it and the safety code.
#include <algorithm>
#include <functional>
#include <utility>

#include "app/accounts/account_commands.h"
#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/storage/config.h"
#include "core/account/account.h"
#include "core/crypto/derived_ids.h"
#include "core/crypto/encoding.h"
#include "core/text/unicode.h"

namespace qf::app::accounts {
namespace {

// Turns the user's choices about contacts into sealed messages for the devices involved and into
// changes of the stored configuration. A request is looked up, sent and then stored; answering one
// ends in a contact link or in a decline. Existing chats are changed by copying their link out of
// the configuration, editing its device list and handing the copy to apply_contact_link and
// send_contact_state. Blocking reuses the decline path, and a sync pass follows changes to a link
// so that the vault catches up.
template <class T>
Result<T, std::string> failed(std::string text) {
  return Result<T, std::string>(Unexpected<std::string>{std::move(text)});
}

// The contact link of the group `group_id`, or "это не чат по нику".
Result<storage::ContactLink, std::string> contact_link_of(AppState& state, std::string_view group_id) {
  auto config = state.config.lock();
  for (const auto& g : config->groups) {
    if (g.id != group_id) continue;
    // A group without a link gets the same answer as an unknown id. The link is returned as a
    // copy, so callers may edit it without touching the configuration.
    if (!g.contact) break;
    return *g.contact;
  }
  return failed<storage::ContactLink>(std::string(kNotContactChatText));
}

std::vector<std::string> ids_of(const std::vector<storage::DeviceRef>& refs) {
  std::vector<std::string> ids;
  for (const auto& r : refs) ids.push_back(r.id);
  return ids;
}

// Runs `change` under the configuration lock, so it must neither take that lock nor wait. The
// inner block releases the lock before the event goes out, and the event is sent even when the
// save fails, because the change holds in memory.
void save_and_emit(AppHandle app, const std::function<void(storage::Config&)>& change) {
  {
    auto config = app.state.config.lock();
    change(*config);
    config.save();  // the writer logs a failure
  }
  emit_state_changed(app.shell);
}

}  // namespace

Result<std::optional<std::string>, std::string> answer_contact_request(AppHandle app, std::string_view request_id,
                                                                      bool accept,
                                                                      const std::vector<std::string>& devices) {
  using Out = Result<std::optional<std::string>, std::string>;
  auto account = current_account(app.state);
  if (!account) return failed<std::optional<std::string>>(std::move(account.error()));
  // A copy, for two reasons: the lock is free again before anything is sent or applied, and the
  // decline path still reads the request after erasing the stored one.
  std::optional<storage::ContactRequest> request;
  {
    auto config = app.state.config.lock();
    for (const auto& r : config->contact_requests) {
      if (r.id == request_id) {
        request = r;
        break;
      }
    }
  }
  if (!request) return failed<std::optional<std::string>>("запрос не найден");

  // Only the other side can accept an outgoing request, so `accept` on one falls through and
  // withdraws it.
  if (accept && request->dir != "out") {
    // Ids the account does not have are ignored: account devices a, b, c with c, a, x chosen give
    // a, c. A choice of unknown ids alone therefore counts as empty.
    auto chosen = select_device_refs(account->devices, devices);
    if (chosen.empty()) return failed<std::optional<std::string>>(std::string(kChooseDeviceText));
    storage::ContactLink link{account->nick, request->their_nick, request->their_dh, std::move(chosen),
                              request->devices};
    send_contact_state(app, link, {});
    auto applied = apply_contact_link(app, link);
    if (!applied) return failed<std::optional<std::string>>(std::move(applied.error()));
    spawn_account_sync(app);
    auto config = app.state.config.lock();
    // apply_contact_link answers the contact id even when this device does not take part, so the
    // group itself is looked for. Accepting on a laptop with only the phone chosen gives no id.
    const bool exists = std::any_of(config->groups.begin(), config->groups.end(),
                                    [&](const storage::Group& g) { return g.id == *applied; });
    return Out(exists ? std::optional<std::string>(*applied) : std::nullopt);
  }

  // A decline, or the withdrawal of this account's own request.
  std::vector<std::string> targets = ids_of(request->devices);
  // This account's own devices are told as well. Duplicates and this device may be in the list,
  // since send_contact_payload drops both.
  for (const auto& d : account->devices) targets.push_back(d.id);
  // An outgoing request stores this account's chosen devices, not the other side's, so their ids
  // are taken from the last lookup of the nick, whatever its age.
  if (request->dir == "out") {
    auto cache = nick_cache(app.state).lock();
    auto it = cache->entries.find(request->their_nick);
    if (it != cache->entries.end()) {
      for (const auto& id : it->second.first.devices) targets.push_back(id);
    }
  }
  // A decline names this account's nick with an empty device list: no device takes part.
  Payload decline{"decline", {{account->nick, {}}}, "", app.state.clock()};
  (void)send_contact_payload(app, request->their_nick, request->their_dh, decline, std::move(targets));
  const std::uint64_t now = app.state.clock();
  // Happens whether or not the payload could be sent, so the request goes away here in either
  // case. Only a refused incoming request records a decline time; withdrawing an own request must
  // not mark the nick as declined.
  save_and_emit(app, [&](storage::Config& config) {
    std::erase_if(config.contact_requests, [&](const storage::ContactRequest& r) { return r.id == request_id; });
    if (request->dir == "in") config.declined_nicks[request->their_nick] = now;
  });
  return Out(std::nullopt);
}

Result<void, std::string> remove_contact(AppHandle app, std::string_view group_id) {
  auto link = contact_link_of(app.state, group_id);
  if (!link) return failed<void>(std::move(link.error()));
  // The ids are saved before the list is cleared, because the cleared link no longer names the
  // devices that were in the chat and must hear of its end. With a and b taking part, the message
  // says none and still goes to a and b.
  auto former = ids_of(link->my_devices);
  link->my_devices.clear();
  send_contact_state(app, *link, std::move(former));
  // With no own device left in the link this removes the group, and the chat file with it, since
  // keep_chat stays false.
  auto applied = apply_contact_link(app, *link);
  if (!applied) return failed<void>(std::move(applied.error()));
  spawn_account_sync(app);
  return {};
}

asio::awaitable<commands::CommandOutcome> contact_request_command(commands::CommandEnv& env, commands::Args args) {
  AppHandle app = *env.app;
  auto account = current_account(app.state);
  if (!account) co_return commands::command_error(std::move(account.error()));
  // Asks the relay even when a cached answer is young, because the payload is sealed for this key
  // and sent to these devices. The answer is stored too, where a later withdrawal finds the device
  // ids.
  auto info = co_await lookup_nick(app, args.text("nick"), true);
  if (!info) co_return commands::command_error(std::move(info.error()));
  if (!info->found) co_return commands::command_error(relay_error_text("not found"));
  // Compares the nick from the lookup, not the typed text, so another spelling of the own nick is
  // caught too.
  if (info->nick == account->nick) co_return commands::command_error("Это ваш собственный ник.");
  // The group id follows from the two nicks alone, so an existing contact can be found without
  // reading any link.
  const std::string id = crypto::contact_id(account->nick, info->nick);
  {
    auto config = app.state.config.lock();
    for (const auto& g : config->groups) {
      if (g.id == id) co_return commands::command_error("@" + info->nick + " уже в ваших контактах.");
    }
  }
  auto chosen = select_device_refs(account->devices, args.texts("devices"));
  if (chosen.empty()) co_return commands::command_error(std::string(kChooseDeviceText));
  // Trimmed before it is cut, so leading white space does not use up the allowed length. An empty
  // text is still sent.
  const std::string text = text::first_chars(text::trim_white_space(args.text("text")), kMaxRequestChars);
  const std::uint64_t now = app.state.clock();
  Payload payload{"request", {{account->nick, chosen}}, text, now};
  auto sent = send_contact_payload(app, info->nick, info->dh, payload, info->devices);
  if (!sent) co_return commands::command_error(std::move(sent.error()));
  save_and_emit(app, [&](storage::Config& config) {
    // Keeps one request per nick: a repeated request replaces the older one, and an incoming
    // request from the same nick is dropped as well.
    std::erase_if(config.contact_requests,
                  [&](const storage::ContactRequest& r) { return r.their_nick == info->nick; });
    // The devices stored here are this account's own choice, which answer_contact_request relies
    // on when it collects targets for a withdrawal.
    config.contact_requests.push_back(
        storage::ContactRequest{crypto::new_uuid_v4(), "out", info->nick, info->dh, chosen, text, now});
  });
  co_return commands::reply_null();
}

commands::CommandOutcome contact_answer_command(commands::CommandEnv& env, const commands::Args& args) {
  auto answered = answer_contact_request(*env.app, args.text("requestId"), args.flag("accept"), args.texts("devices"));
  if (!answered) return commands::command_error(std::move(answered.error()));
  // No id means there is no chat to open here: the request was declined or withdrawn, or this
  // device was not among the chosen ones.
  if (!*answered) return commands::reply_null();
  return commands::reply_text(**answered);
}

commands::CommandOutcome contact_block_command(commands::CommandEnv& env, const commands::Args& args) {
  AppHandle app = *env.app;
  // Incoming requests carry normalised nicks: blocking "Bob" must match
  // "bob". A text that is no nick at all is kept as typed.
  const std::string nick = account::normalize_nick(args.text("nick")).value_or(args.text("nick"));
  const bool blocked = args.flag("blocked");
  if (blocked) {
    // The id is copied out under the lock and used after its release, because
    // answer_contact_request takes the same lock.
    std::optional<std::string> pending;
    {
      auto config = app.state.config.lock();
      for (const auto& r : config->contact_requests) {
        if (r.their_nick == nick && r.dir == "in") {
          pending = r.id;
          break;
        }
      }
    }
    if (pending) {
      auto declined = answer_contact_request(app, *pending, false, {});
      if (!declined) return commands::command_error(std::move(declined.error()));
    }
  }
  save_and_emit(app, [&](storage::Config& config) {
    // Removing the nick first keeps it in the list at most once, even when it is blocked twice.
    // Unblocking also forgets an earlier decline.
    std::erase(config.blocked_nicks, nick);
    if (blocked) {
      config.blocked_nicks.push_back(nick);
    } else {
      config.declined_nicks.erase(nick);
    }
  });
  return commands::reply_null();
}

commands::CommandOutcome contact_remove_command(commands::CommandEnv& env, const commands::Args& args) {
  auto removed = remove_contact(*env.app, args.text("groupId"));
  if (!removed) return commands::command_error(std::move(removed.error()));
  return commands::reply_null();
}

commands::CommandOutcome contact_safety_code_command(commands::CommandEnv& env, const commands::Args& args) {
  AppState& state = env.app->state;
  auto account = current_account(state);
  if (!account) return commands::command_error(std::move(account.error()));
  auto keys = keys_of(*account);
  if (!keys) return commands::command_error(std::string(kBadSeedText));
  auto link = contact_link_of(state, args.text("groupId"));
  if (!link) return commands::command_error(std::move(link.error()));
  // Computed from this account's key and the key stored in the link, without asking the relay, so
  // the code speaks for the key this chat holds.
  return commands::reply_text(crypto::safety_number(keys->dh_pub, link->their_dh));
}

commands::CommandOutcome contact_set_devices_command(commands::CommandEnv& env, const commands::Args& args) {
  AppHandle app = *env.app;
  auto account = current_account(app.state);
  if (!account) return commands::command_error(std::move(account.error()));
  auto link = contact_link_of(app.state, args.text("groupId"));
  if (!link) return commands::command_error(std::move(link.error()));
  auto chosen = select_device_refs(account->devices, args.texts("devices"));
  // An empty choice is refused, as it would end the chat; that is left to remove_contact.
  if (chosen.empty()) return commands::command_error(std::string(kChooseDeviceText));
  // Taken before the list is replaced, so a device that is left out still hears of it: going from
  // a, b to b, c also sends the new state to a.
  auto previous = ids_of(link->my_devices);
  link->my_devices = std::move(chosen);
  // The contact hears of the new choice only once it holds here.
  auto applied = apply_contact_link(app, *link);
  if (!applied) return commands::command_error(std::move(applied.error()));
  send_contact_state(app, *link, std::move(previous));
  spawn_account_sync(app);
  return commands::reply_null();
}

}  // namespace qf::app::accounts
