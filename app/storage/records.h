// The plain records kept in "config.json": groups and their member devices,
// the nick account, contact requests, and the assistant and sound settings.
//
// Field order is the order in which the keys are written and the order of the
// values in the array form that the readers also accept. Defaults here are the
// values an absent key reads as; the JSON descriptions live in
// record_json.cpp and are reached through config.h.
//
// Thread safety: plain values; the owner of the document (the configuration
// lock of the shared state) guards them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qf::app::storage {

// One device of a nick account or contact.
struct DeviceRef {
  std::string id;
  std::string name;
  std::string platform;  // empty when absent on read

  friend bool operator==(const DeviceRef&, const DeviceRef&) = default;
};

// The link between this nick and a contact's nick; every key required.
struct ContactLink {
  std::string my_nick;
  std::string their_nick;
  std::string their_dh;
  std::vector<DeviceRef> my_devices;
  std::vector<DeviceRef> their_devices;

  friend bool operator==(const ContactLink&, const ContactLink&) = default;
};

// Another device of a group.
struct Member {
  std::string id;                  // required
  std::string name;                // required
  std::string platform;            // "" when absent
  std::vector<std::string> addrs;  // socket-address texts
  std::string dh;                  // X25519 public key as hex; written only when not empty

  friend bool operator==(const Member&, const Member&) = default;
};

// A set of devices sharing one 32-byte key (standard Base64 with padding).
struct Group {
  std::string id;    // required
  std::string name;  // required
  std::string key;   // required
  bool clipboard = true;
  bool agents = true;
  uint64_t created_at = 0;  // Unix milliseconds
  std::vector<Member> members;
  bool direct = false;     // written only when true
  bool hidden = false;     // written only when true
  bool assistant = false;  // written only when true
  std::optional<ContactLink> contact;  // null reads as none; written only when present

  friend bool operator==(const Group&, const Group&) = default;
};

// The nick account on this device. `seed` is the only copy of its secret.
struct Account {
  std::string nick;                // required
  std::string seed;                // required; 32 lowercase hex digits
  std::vector<DeviceRef> devices;  // required
  uint64_t at = 0;
  bool show_device = false;
  bool synced = false;

  friend bool operator==(const Account&, const Account&) = default;
};

// A pending contact request, incoming ("in") or outgoing ("out").
struct ContactRequest {
  std::string id;                  // required
  std::string dir;                 // required
  std::string their_nick;          // required
  std::string their_dh;            // required
  std::vector<DeviceRef> devices;  // required
  std::string text;                // "" when absent
  uint64_t at = 0;                 // required

  friend bool operator==(const ContactRequest&, const ContactRequest&) = default;
};

// The in-chat assistant's settings. `api_key` is a secret: it is stored in
// the 0600 settings file and never logged or handed to the interface.
struct AssistantSettings {
  std::string mode = "account";
  std::string cli;
  std::string provider = "openrouter";
  std::string api_key;
  std::string model;
  std::string base_url;
  std::string name = "ИИ";

  friend bool operator==(const AssistantSettings&, const AssistantSettings&) = default;
};

AssistantSettings default_assistant_settings();

// The model asked when `model` is blank, or none for a provider of the
// user's choice.
std::optional<std::string> default_assistant_model(const std::string& provider);

// Notification-sound settings. Sound names: "pop", "ask", "drop", "bell",
// "tick", "ring", "chime", and "custom" for the installed file.
struct SoundSettings {
  bool enabled = true;
  std::string style = "drop";
  uint8_t volume = 70;  // 0..255, percent
  bool clipboard = false;
  std::optional<std::string> custom_name;  // written as null when none
  std::string file_style = "chime";

  friend bool operator==(const SoundSettings&, const SoundSettings&) = default;
};

SoundSettings default_sound_settings();

}  // namespace qf::app::storage
