// Internal: the field tables that drive writing, reading (object and array
// form) and every error text of the messages and their records. One table per
// variant and per record; the code that walks them is generic, so no variant
// has a hand-written reader or writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/protocol/message.h"

namespace qf::msg::detail {

// What a field holds, and so how it is converted and written.
enum class FieldKind : std::uint8_t {
  kText,
  kOptText,   // std::optional<std::string>
  kU16,
  kU32,
  kOptU32,    // std::optional<std::uint32_t>
  kU64,
  kBool,
  kTextList,  // std::vector<std::string>
  kDevice,    // DeviceInfo
  kClipKind,
  kClipFileList,
  kClipMeta,
  kAgentMeta,
  kChatMeta,
  kChatMetaList,
};

// How a missing key reads. Optional kinds (kOptText, kOptU32) always read a
// missing key or null as none; kDefault takes the type's empty value for a
// missing key but refuses null.
enum class Missing : std::uint8_t { kRequired, kNone, kDefault };

// How a field is written. kOmitEmpty leaves the entry out when the value is
// empty text, an empty list or none.
enum class Write : std::uint8_t { kAlways, kOmitEmpty };

struct FieldDesc {
  std::string_view name;
  FieldKind kind;
  Missing missing;
  Write write;
  // The field inside a record of the table's type.
  void* (*at)(void* record);
};

struct RecordDesc {
  std::string_view name;  // "Hello" for a variant, "DeviceInfo" for a record
  bool is_variant;
  std::span<const FieldDesc> fields;
};

// The table of variant `index` (0..42).
const RecordDesc& variant_desc(std::size_t index);

// Record tables.
const RecordDesc& device_info_desc();
const RecordDesc& clip_file_desc();
const RecordDesc& clip_meta_desc();
const RecordDesc& agent_meta_desc();
const RecordDesc& chat_meta_desc();

// The alternative of `m` as a pointer the tables accept.
void* variant_storage(Message& m);
// A default-valued message of variant `index`.
Message make_variant(std::size_t index);

}  // namespace qf::msg::detail
