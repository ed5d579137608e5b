// JSON descriptions of the stored records, for readers that embed them (the
// invitation carries a Group and a Member) and for the settings document.
//
// Each description reads the object form and the array form, skips unknown
// keys, refuses a field given twice (inside "aliases" and "declined_nicks" the
// later entry wins instead), and writes the keys in field order with the
// omissions of each record.
//
// Thread safety: the descriptions are built once and immutable; use them
// from any thread.
#pragma once

#include "app/storage/config.h"
#include "app/storage/records.h"
#include "core/json/json.h"

namespace qf::app::storage {

const json::Record<DeviceRef>& device_ref_record();
const json::Record<ContactLink>& contact_link_record();
const json::Record<Member>& member_record();
const json::Record<Group>& group_record();
const json::Record<Account>& account_record();
const json::Record<ContactRequest>& contact_request_record();
const json::Record<AssistantSettings>& assistant_settings_record();
const json::Record<SoundSettings>& sound_settings_record();
const json::Record<Config>& config_record();

// The sound settings in the compact form of command replies.
std::string serialize_sound_settings(const SoundSettings& sounds);

}  // namespace qf::app::storage
