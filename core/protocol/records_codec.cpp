/*
 * Builds the descriptions that tie each record's members to their JSON keys, along with the text
 * codecs they share. Each accessor holds its object in a function-local static, so the first call
 * builds it, even when several threads arrive together, and an accessor that needs another simply
 * calls it during its own construction. Text members name their codec explicitly, which routes
 * them through the UTF-8 repair in write_text; numbers and flags leave the choice to the member's
 * type.
 */
#include "core/protocol/records_codec.h"

#include <algorithm>

namespace qf::msg {
namespace {

using json::field;

// On a value that is not a string, err gets the fault text and out keeps what it held.
bool read_text(const json::Value& v, std::string& out, std::string& err) {
  if (!v.is_string()) {
    err = json::invalid_type(v, "a string");
    return false;
  }
  out = v.as_string();
  return true;
}

void write_text(json::Writer& w, const std::string& text) {
  // Checking first lets valid text, the usual case, be written directly without building a
  // repaired copy.
  if (json::is_valid_utf8(text)) {
    w.string(text);
  } else {
    w.string(json::to_valid_utf8(text));
  }
}

bool text_is_empty(const std::string& text) { return text.empty(); }

}  // namespace

json::Codec<std::string> text_codec() {
  static const auto codec = json::custom<std::string>("a string", read_text, write_text, text_is_empty);
  return codec;
}

// Wraps text_codec, so a text that is present gets the same type check and repair as a plain one.
json::Codec<std::optional<std::string>> optional_text_codec() {
  static const auto codec = json::optional_of(text_codec());
  return codec;
}

json::Codec<std::vector<std::string>> text_list_codec() {
  static const auto codec = json::list_of(text_codec());
  return codec;
}

// Entry order matters as well as the names, because the description also drives the array form. dh
// carries both modifiers as a pair: since writing may leave the key out, reading has to accept its
// absence.
const json::Record<DeviceInfo>& device_info_record() {
  static const json::Record<DeviceInfo> r(
      "DeviceInfo", {
                        field<&DeviceInfo::id>("id", text_codec()),
                        field<&DeviceInfo::name>("name", text_codec()),
                        field<&DeviceInfo::platform>("platform", text_codec()),
                        field<&DeviceInfo::dh>("dh", text_codec()).with_default().omit_when_empty(),
                    });
  return r;
}

const json::Record<ClipFile>& clip_file_record() {
  static const json::Record<ClipFile> r("ClipFile", {
                                                        field<&ClipFile::name>("name", text_codec()),
                                                        field<&ClipFile::size>("size"),
                                                    });
  return r;
}

// The kind names stand in the order of the ClipKind enumerators, kText as "text" through kFiles as
// "files", so a new enumerator needs its name at the same position. The files list calls
// clip_file_record while this record is being built, which is sound as long as that one never
// refers back here.
const json::Record<ClipMeta>& clip_meta_record() {
  static const json::Record<ClipMeta> r(
      "ClipMeta",
      {
          field<&ClipMeta::id>("id", text_codec()),
          field<&ClipMeta::kind>("kind", json::enum_of<ClipKind>({"text", "image", "files"})),
          field<&ClipMeta::created_at>("created_at"),
          field<&ClipMeta::sha256>("sha256", text_codec()),
          field<&ClipMeta::width>("width"),
          field<&ClipMeta::height>("height"),
          field<&ClipMeta::files>("files", json::list_of<ClipFile>(clip_file_record()))
              .with_default()
              .omit_when_empty(),
      });
  return r;
}

const json::Record<AgentMeta>& agent_meta_record() {
  static const json::Record<AgentMeta> r("AgentMeta",
                                         {
                                             field<&AgentMeta::id>("id", text_codec()),
                                             field<&AgentMeta::channel>("channel", text_codec()),
                                             field<&AgentMeta::created_at>("created_at"),
                                             field<&AgentMeta::text_len>("text_len"),
                                             field<&AgentMeta::file_name>("file_name", optional_text_codec()),
                                             field<&AgentMeta::sha256>("sha256", text_codec()),
                                         });
  return r;
}

// A missing file_len, file_size or ask reads as its default, 0 or false, whereas text_len has no
// such fallback. Among the optional texts only react_to is dropped when none; author, file_name
// and to carry no omit rule.
const json::Record<ChatMeta>& chat_meta_record() {
  static const json::Record<ChatMeta> r(
      "ChatMeta", {
                      field<&ChatMeta::id>("id", text_codec()),
                      field<&ChatMeta::created_at>("created_at"),
                      field<&ChatMeta::device_id>("device_id", text_codec()),
                      field<&ChatMeta::device_name>("device_name", text_codec()),
                      field<&ChatMeta::author>("author", optional_text_codec()),
                      field<&ChatMeta::text_len>("text_len"),
                      field<&ChatMeta::file_name>("file_name", optional_text_codec()),
                      field<&ChatMeta::file_len>("file_len").with_default(),
                      field<&ChatMeta::file_size>("file_size").with_default(),
                      field<&ChatMeta::width>("width"),
                      field<&ChatMeta::height>("height"),
                      field<&ChatMeta::sha256>("sha256", text_codec()),
                      field<&ChatMeta::to>("to", optional_text_codec()),
                      field<&ChatMeta::ask>("ask").with_default(),
                      field<&ChatMeta::react_to>("react_to", optional_text_codec()).omit_when_empty(),
                  });
  return r;
}

json::Codec<std::vector<ChatMeta>> chat_meta_list_codec() {
  // Calling chat_meta_record here finishes that static before this one, so at exit it is also
  // destroyed after the codec built on it.
  static const auto codec = json::list_of(chat_meta_record());
  return codec;
}

}  // namespace qf::msg
