// The nick directory's records and its two vault-carrying requests: the
// sealed Vault, fetching the nick's device list and publishing the nick.
#include <algorithm>
#include <utility>

#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/relay/relay.h"
#include "app/storage/record_json.h"
#include "core/account/account.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "core/labels/labels.h"

namespace qf::app::accounts {

// Turns an account's stored seed into signed requests to the relay's nick directory, and the
// answers back into device lists. Fetching and publishing each derive the keys anew, sign a
// payload that includes a time, and go through ask_nick_directory, which reduces a failure to a
// kind and a text. The vault travels as base64 of a sealed compact JSON record, written and read
// through one shared record definition. Neither request stores its result in the account: the
// caller does that.
std::string relay_error_text(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kTexts[] = {
      {"bad nick", kBadNickText},
      {"not found", kNotFoundText},
      {"nick taken", "Этот ник уже занят — выберите другой."},
      {"nick reserved", "Этот ник зарезервирован — выберите другой."},
      {"bad puzzle", "Не удалось зарегистрировать ник — попробуйте ещё раз."},
      {"bad signature", "Фраза не подходит к этому нику."},
  };
  for (const auto& [known, text] : kTexts) {
    if (code == known) return std::string(text);
  }
  // Matched by prefix, so whatever follows "too many" gets the same text. A code matched by
  // neither the table nor this line is returned as it came.
  if (code.starts_with("too many")) return "Слишком много попыток — подождите несколько минут.";
  return std::string(code);
}

json::Codec<std::vector<storage::DeviceRef>> device_list_codec() {
  return json::list_of(storage::device_ref_record().codec());
}

json::Codec<std::vector<storage::ContactLink>> contact_list_codec() {
  return json::list_of(storage::contact_link_record().codec());
}

json::Codec<DeviceMap> device_map_codec() {
  return json::map_of(device_list_codec(), json::Duplicates::kLaterWins);
}

// Order counts: [A, B] and [B, A] differ, and sync_account then publishes the nick again.
bool same_devices(const std::vector<storage::DeviceRef>& a, const std::vector<storage::DeviceRef>& b) {
  return a == b;  // DeviceRef compares id, name and platform bytewise
}

const json::Record<Vault>& vault_record() {
  static const json::Record<Vault> r("Vault", {
      json::field<&Vault::devices>("devices", device_list_codec()),
      json::field<&Vault::contacts>("contacts", contact_list_codec()),
  });
  return r;
}

// publish_nick signs a digest of this base64 text, so the result must be sent exactly as returned.
std::string seal_vault_text(const account::AccountKeys& keys, std::string_view nick, const Vault& vault) {
  const std::string plain = vault_record().to_compact(vault);
  return crypto::base64_encode(account::seal_vault(keys, nick, crypto::as_bytes(plain)));
}

// Undoes seal_vault_text in reverse order, with the same nick. Empty text, bad base64, a failed
// opening and an unreadable record all give nullopt, while a vault that opens but lists nothing
// gives a value; fetch_vault relies on that difference.
std::optional<Vault> try_open_vault_text(const account::AccountKeys& keys, std::string_view nick,
                                         std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto sealed = crypto::base64_decode(text);
  if (!sealed) return std::nullopt;
  auto plain = account::open_vault(keys, nick, *sealed);
  if (!plain) return std::nullopt;
  auto vault = vault_record().parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!vault) return std::nullopt;
  return std::move(*vault);
}

// Here a vault that did not open looks the same as an empty one; use try_open_vault_text where
// that matters.
Vault open_vault_text(const account::AccountKeys& keys, std::string_view nick, std::string_view text) {
  return try_open_vault_text(keys, nick, text).value_or(Vault{});
}

std::optional<account::AccountKeys> keys_of(const storage::Account& account) {
  account::Seed seed;
  if (!crypto::hex_decode_into(account.seed, seed)) return std::nullopt;
  return account::derive_account_keys(seed);
}

namespace {
struct NickChangesState {
  AsyncGate gate;
};
}  // namespace

// One gate per AppState. The two requests below do not enter it themselves: sync_account holds it
// from reading the account until the write-back, so passes cannot interleave.
AsyncGate& nick_changes(AppState& state) { return state.module_state<NickChangesState>().gate; }

void make_nick_changes_state(AppState& state) { nick_changes(state); }

// Keeps publish times rising even when the clock stands still or goes back: with stored_at 1500,
// now 900 gives 1501 and now 2000 gives 2000.
UnixMillis next_at(UnixMillis now, std::uint64_t stored_at) { return std::max<std::uint64_t>(now, stored_at + 1); }

// Fails in three ways: the request itself, an answer of another message type, or an error code
// inside the answer. Only the exact code "not found" becomes kNotFound. Success may still carry
// found == false, which the caller must check.
asio::awaitable<Result<msg::RelayNickInfo, DirectoryError>> ask_nick_directory(AppHandle app,
                                                                              relay::RequestBuilder build) {
  using Kind = DirectoryError::Kind;
  auto answer = co_await relay::ask_relay(app.state, std::move(build), app.options.timings.nick_request_limit);
  if (!answer) co_return Unexpected{DirectoryError{Kind::kOther, std::move(answer.error())}};
  auto* info = std::get_if<msg::RelayNickInfo>(&answer->message);
  if (info == nullptr) co_return Unexpected{DirectoryError{Kind::kOther, std::string(kOddAnswerText)}};
  if (info->error) {
    const Kind kind = *info->error == "not found" ? Kind::kNotFound : Kind::kOther;
    co_return Unexpected{DirectoryError{kind, relay_error_text(*info->error)}};
  }
  co_return std::move(*info);
}

// Has three outcomes: an error, an empty optional (no such nick, or one held by another key), or
// the list. sync_account treats the empty optional as success and keeps the devices it has.
asio::awaitable<Result<std::optional<FetchedDevices>, std::string>> fetch_vault(AppHandle app,
                                                                               storage::Account account) {
  using Out = Result<std::optional<FetchedDevices>, std::string>;
  auto keys = keys_of(account);
  if (!keys) co_return Out(Unexpected<std::string>{std::string(kBadSeedText)});
  const std::uint64_t at = app.state.clock();
  std::string sig = account::sign_hex(*keys, account::vault_request_payload(account.nick, at));
  if (!relay::relay_connected(app.state)) co_return Out(Unexpected<std::string>{std::string(kNoRelayText)});
  // The builder refers to locals and to the by-value account, which live in the coroutine frame
  // until the answer is in.
  auto info = co_await ask_nick_directory(app, [&](const std::string& id) -> msg::Message {
    return msg::RelayNickVault{id, account.nick, at, sig};
  });
  if (!info) co_return Out(Unexpected<std::string>{std::move(info.error().text)});
  if (!info->found || info->sign_pub != keys->sign_pub) co_return Out(std::optional<FetchedDevices>{});

  FetchedDevices out;
  auto opened = try_open_vault_text(*keys, account.nick, info->vault);
  out.vault_opened = opened.has_value();
  Vault vault = std::move(opened).value_or(Vault{});
  const std::string me = app.state.me.id;
  // False also when the vault did not open, so it speaks for a removal only together with
  // vault_opened.
  out.vault_lists_this = std::any_of(vault.devices.begin(), vault.devices.end(),
                                     [&](const storage::DeviceRef& d) { return d.id == me; });
  auto first_with = [](const std::vector<storage::DeviceRef>& list, const std::string& id) {
    return std::find_if(list.begin(), list.end(), [&](const storage::DeviceRef& d) { return d.id == id; });
  };
  // The relay decides which devices are listed and in what order; the account and the vault only
  // supply names. For ids A, B, C with A known to the account and B only to the vault, A and B get
  // their entries and C becomes "?".
  for (const auto& id : info->devices) {
    if (auto it = first_with(account.devices, id); it != account.devices.end()) {
      out.devices.push_back(*it);
    } else if (auto v = first_with(vault.devices, id); v != vault.devices.end()) {
      out.devices.push_back(*v);
    } else {
      out.devices.push_back(storage::DeviceRef{id, "?", ""});
    }
  }
  co_return Out(std::optional<FetchedDevices>(std::move(out)));
}

asio::awaitable<Result<std::uint64_t, std::string>> publish_nick(AppHandle app, storage::Account account,
                                                                std::uint64_t pow_stamp, std::uint64_t pow) {
  using Out = Result<std::uint64_t, std::string>;
  auto keys = keys_of(account);
  if (!keys) co_return Out(Unexpected<std::string>{std::string(kBadSeedText)});
  Vault vault{account.devices, {}};
  {
    auto config = app.state.config.lock();
    for (const auto& group : config->groups) {
      if (group.contact && group.contact->my_nick == account.nick) vault.contacts.push_back(*group.contact);
    }
  }
  std::string vault_text = seal_vault_text(*keys, account.nick, vault);
  std::vector<std::string> ids;
  ids.reserve(account.devices.size());
  for (const auto& d : account.devices) ids.push_back(d.id);
  const std::uint64_t at = next_at(app.state.clock(), account.at);
  // The signature covers the ids in order, the vault digest and `at`, so the message must carry
  // these same values.
  std::string sig = account::sign_hex(
      *keys, account::nick_set_payload(account.nick, keys->dh_pub, ids, crypto::sha256_hex(vault_text), at));
  if (!relay::relay_connected(app.state)) co_return Out(Unexpected<std::string>{std::string(kNoRelayText)});
  auto info = co_await ask_nick_directory(app, [&](const std::string& id) -> msg::Message {
    return msg::RelayNickSet{id, account.nick, keys->sign_pub, keys->dh_pub, ids, vault_text, at, sig, pow_stamp, pow};
  });
  if (!info) co_return Out(Unexpected<std::string>{std::move(info.error().text)});
  // Only after the relay took the change: the cached entry for this nick may now be outdated.
  nick_cache(app.state).lock()->entries.erase(account.nick);
  co_return Out(at);
}

}  // namespace qf::app::accounts
