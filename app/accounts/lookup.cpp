// Nick lookup with the per-device cache, and the nick_lookup command.
#include <utility>

#include "app/accounts/account_commands.h"
#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "core/account/account.h"

namespace qf::app::accounts {
namespace {

struct LookupState {
  Guarded<NickCache> cache;
};

// Takes the answer by value to move its texts and lists out. The initialisers are positional and
// must follow the field order of NickInfo.
NickInfo info_of(msg::RelayNickInfo m) {
  return NickInfo{std::move(m.nick), std::move(m.sign_pub), std::move(m.dh), std::move(m.devices),
                  std::move(m.vault), m.found,             m.inactive};
}

}  // namespace

Guarded<NickCache>& nick_cache(AppState& state) { return state.module_state<LookupState>().cache; }

void make_lookup_state(AppState& state) { nick_cache(state); }

// The normalized nick is the cache key, so spellings that normalize alike share an entry. `fresh`
// skips only the reading of the cache: the answer is still stored for later callers.
asio::awaitable<Result<NickInfo, std::string>> lookup_nick(AppHandle app, std::string typed, bool fresh) {
  using Out = Result<NickInfo, std::string>;
  auto nick = account::normalize_nick(typed);
  if (!nick) co_return Out(Unexpected<std::string>{std::string(kBadNickText)});
  auto& cache = nick_cache(app.state);
  if (!fresh) {
    // This lock ends with its block, before the relay is awaited. Two lookups of one nick may
    // therefore both ask, and the answer stored last stays.
    auto c = cache.lock();
    auto it = c->entries.find(*nick);
    if (it != c->entries.end()) {
      const auto now = c->now();
      // A stored time later than now (a clock that went back) counts as fresh.
      if (now < it->second.second || now - it->second.second < app.options.timings.nick_cache_ttl) {
        co_return Out(it->second.first);
      }
    }
  }
  // Remains the result when the relay is not connected.
  Out result = Unexpected<std::string>{std::string(kNoRelayText)};
  if (relay::relay_connected(app.state)) {
    auto info = co_await ask_nick_directory(
        app, [&](const std::string& id) -> msg::Message { return msg::RelayNickGet{id, *nick}; });
    if (info) {
      result = info_of(std::move(*info));
    } else if (info.error().kind == DirectoryError::Kind::kNotFound) {
      // The code "not found" is an answer: the nick is free.
      result = NickInfo{*nick, {}, {}, {}, {}, false, false};
    } else {
      result = Unexpected<std::string>{std::move(info.error().text)};
    }
  }
  // Failures are not stored, so the next call asks again. A free nick is stored, and found = false
  // is then served until nick_cache_ttl has passed.
  if (result) {
    auto c = cache.lock();
    c->entries[*nick] = {*result, c->now()};
  }
  co_return result;
}

// Asks with fresh = true, so the user sees the directory's present answer and not a cached one.
asio::awaitable<commands::CommandOutcome> nick_lookup_command(commands::CommandEnv& env, commands::Args args) {
  auto info = co_await lookup_nick(*env.app, args.text("nick"), true);
  if (!info) co_return commands::command_error(std::move(info.error()));
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("nick");
  w.string(info->nick);
  w.key("found");
  w.boolean(info->found);
  w.key("inactive");
  w.boolean(info->inactive);
  w.end_object();
  co_return commands::reply_json(std::move(out));
}

}  // namespace qf::app::accounts
