/*
 * Maps the stored structs to JSON and back through one table per struct, which pairs members with
 * keys. config_record() nests the other tables through their codecs, so a single parse or print
 * covers the whole document. Each table is a function-local static, built once on first use even
 * when threads race, and building it first builds those it nests; nesting must therefore never
 * lead back to the same table, whose initialization would be re-entered. Field order is part of
 * the format: it sets the order of the keys written and the meaning of values read from an array.
 */
#include "app/storage/record_json.h"

namespace qf::app::storage {

// The device lists of contact links, the account and contact requests all use this table, so a
// changed key or a new required one affects each of them.
const json::Record<DeviceRef>& device_ref_record() {
  static const json::Record<DeviceRef> r("DeviceRef", {
      json::field<&DeviceRef::id>("id"),
      json::field<&DeviceRef::name>("name"),
      json::field<&DeviceRef::platform>("platform").with_default(),
  });
  return r;
}

// Neither device list is marked with_default() or omit_when_empty(), so an empty one is written as
// an empty array and its key has to be there when the link is read.
const json::Record<ContactLink>& contact_link_record() {
  static const json::Record<ContactLink> r("ContactLink", {
      json::field<&ContactLink::my_nick>("my_nick"),
      json::field<&ContactLink::their_nick>("their_nick"),
      json::field<&ContactLink::their_dh>("their_dh"),
      json::field<&ContactLink::my_devices>("my_devices", json::list_of(device_ref_record().codec())),
      json::field<&ContactLink::their_devices>("their_devices", json::list_of(device_ref_record().codec())),
  });
  return r;
}

// An empty dh is left out of the output, so its with_default() has to stay beside
// omit_when_empty(): without it, the next read would refuse a member that was just saved.
const json::Record<Member>& member_record() {
  static const json::Record<Member> r("Member", {
      json::field<&Member::id>("id"),
      json::field<&Member::name>("name"),
      json::field<&Member::platform>("platform").with_default(),
      json::field<&Member::addrs>("addrs").with_default(),
      json::field<&Member::dh>("dh").with_default().omit_when_empty(),
  });
  return r;
}

// direct, hidden and assistant pair omit_when_empty() with with_default() so that a key left out
// can be read back. contact has no with_default(); its optional codec is what stands for a link
// that is not there.
const json::Record<Group>& group_record() {
  static const json::Record<Group> r("Group", {
      json::field<&Group::id>("id"),
      json::field<&Group::name>("name"),
      json::field<&Group::key>("key"),
      json::field<&Group::clipboard>("clipboard").with_default(),
      json::field<&Group::agents>("agents").with_default(),
      json::field<&Group::created_at>("created_at").with_default(),
      json::field<&Group::members>("members", json::list_of(member_record().codec())).with_default(),
      json::field<&Group::direct>("direct").with_default().omit_when_empty(),
      json::field<&Group::hidden>("hidden").with_default().omit_when_empty(),
      json::field<&Group::assistant>("assistant").with_default().omit_when_empty(),
      json::field<&Group::contact>("contact", json::optional_of(contact_link_record().codec()))
          .omit_when_empty(),
  });
  return r;
}

// An account is optional in the document, but one that is present needs nick, seed and devices:
// lacking one of them fails the read of the whole document, not just of the account.
const json::Record<Account>& account_record() {
  static const json::Record<Account> r("Account", {
      json::field<&Account::nick>("nick"),
      json::field<&Account::seed>("seed"),
      json::field<&Account::devices>("devices", json::list_of(device_ref_record().codec())),
      json::field<&Account::at>("at").with_default(),
      json::field<&Account::show_device>("show_device").with_default(),
      json::field<&Account::synced>("synced").with_default(),
  });
  return r;
}

// text is the one key marked as having a default; at is not, unlike the field of the same name in
// the account table.
const json::Record<ContactRequest>& contact_request_record() {
  static const json::Record<ContactRequest> r("ContactRequest", {
      json::field<&ContactRequest::id>("id"),
      json::field<&ContactRequest::dir>("dir"),
      json::field<&ContactRequest::their_nick>("their_nick"),
      json::field<&ContactRequest::their_dh>("their_dh"),
      json::field<&ContactRequest::devices>("devices", json::list_of(device_ref_record().codec())),
      json::field<&ContactRequest::text>("text").with_default(),
      json::field<&ContactRequest::at>("at"),
  });
  return r;
}

// Every key has a default, so an empty object is accepted. api_key is an ordinary field here, so
// whatever prints this table puts the key into its output as it is.
const json::Record<AssistantSettings>& assistant_settings_record() {
  static const json::Record<AssistantSettings> r("AssistantSettings", {
      json::field<&AssistantSettings::mode>("mode").with_default(),
      json::field<&AssistantSettings::cli>("cli").with_default(),
      json::field<&AssistantSettings::provider>("provider").with_default(),
      json::field<&AssistantSettings::api_key>("api_key").with_default(),
      json::field<&AssistantSettings::model>("model").with_default(),
      json::field<&AssistantSettings::base_url>("base_url").with_default(),
      json::field<&AssistantSettings::name>("name").with_default(),
  });
  return r;
}

// serialize_sound_settings prints this table alone and config_record() nests it under "sounds", so
// renaming a key changes both outputs.
const json::Record<SoundSettings>& sound_settings_record() {
  static const json::Record<SoundSettings> r("SoundSettings", {
      json::field<&SoundSettings::enabled>("enabled").with_default(),
      json::field<&SoundSettings::style>("style").with_default(),
      json::field<&SoundSettings::volume>("volume").with_default(),
      json::field<&SoundSettings::clipboard>("clipboard").with_default(),
      json::field<&SoundSettings::custom_name>("custom_name"),
      json::field<&SoundSettings::file_style>("file_style").with_default(),
  });
  return r;
}

// A document with only "device_id" and "device_name" is accepted and has no groups. For a nick
// given twice in declined_nicks the later entry wins, as for aliases: {"a": 1, "a": 2} reads as 2.
// New fields belong at the end, since one put in between would shift the values of a document
// given as an array.
const json::Record<Config>& config_record() {
  static const json::Record<Config> r("Config", {
      json::field<&Config::device_id>("device_id"),
      json::field<&Config::device_name>("device_name"),
      json::field<&Config::sync_enabled>("sync_enabled").with_default(),
      json::field<&Config::agent_access>("agent_access").with_default(),
      json::field<&Config::manual_peers>("manual_peers").with_default(),
      json::field<&Config::groups>("groups", json::list_of(group_record().codec())).with_default(),
      json::field<&Config::appearance_group>("appearance_group"),
      json::field<&Config::appearance>("appearance"),
      json::field<&Config::appearance_at>("appearance_at").with_default(),
      json::field<&Config::pet_enabled>("pet_enabled").with_default(),
      json::field<&Config::relay_enabled>("relay_enabled").with_default(),
      json::field<&Config::relay_addr>("relay_addr").with_default(),
      json::field<&Config::relay_fingerprint>("relay_fingerprint").with_default(),
      json::field<&Config::relay_secret>("relay_secret").with_default(),
      // Two entries for one device: the later one wins.
      json::field<&Config::aliases>("aliases",
                                    json::map_of(json::default_codec<std::string>(), json::Duplicates::kLaterWins))
          .with_default(),
      json::field<&Config::sounds>("sounds", sound_settings_record().codec()).with_default(),
      json::field<&Config::dh_secret>("dh_secret").with_default(),
      json::field<&Config::assistant>("assistant", assistant_settings_record().codec()).with_default(),
      json::field<&Config::account>("account", json::optional_of(account_record().codec())).omit_when_empty(),
      json::field<&Config::contact_requests>("contact_requests",
                                             json::list_of(contact_request_record().codec()))
          .with_default()
          .omit_when_empty(),
      json::field<&Config::declined_nicks>("declined_nicks",
                                           json::map_of(json::default_codec<uint64_t>(), json::Duplicates::kLaterWins))
          .with_default()
          .omit_when_empty(),
      json::field<&Config::blocked_nicks>("blocked_nicks").with_default().omit_when_empty(),
  });
  return r;
}

std::string serialize_sound_settings(const SoundSettings& sounds) {
  return sound_settings_record().to_compact(sounds);
}

// The caller gets either a complete Config or an error, never a partly filled one. The parsed
// value is moved out, which spares a copy of its groups and lists.
Result<Config> deserialize_config(std::string_view bytes) {
  auto parsed = config_record().parse(bytes);
  if (!parsed) return parsed.error().to_error();
  return std::move(parsed).value();
}

// The returned text contains relay_secret, dh_secret, the account seed and the API key in readable
// form, so it must not reach a log.
std::string serialize_config(const Config& config) { return config_record().to_pretty(config); }

}  // namespace qf::app::storage
