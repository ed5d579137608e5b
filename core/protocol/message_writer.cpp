// Writing messages: compact JSON, "type" first, fields in table order.
#include <charconv>
#include <string>

#include "core/protocol/message_codec.h"
#include "core/protocol/message_fields.h"

namespace qf::msg {
namespace {

using detail::FieldDesc;
using detail::FieldKind;
using detail::RecordDesc;

// The longest value, 18446744073709551615, has exactly 20 digits, so the buffer fits every input
// and the conversion cannot fail; that is why ec goes unread. to_chars writes no terminator, so
// the append is bounded by end.
void append_u64(std::string& out, std::uint64_t v) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Whether the field is left out: only the three omitted-when-empty fields.
bool omitted(const FieldDesc& f, const void* p) {
  // The table's write policy decides first; the kind only picks how emptiness is tested. A kind
  // without a case below is written even when marked kOmitEmpty.
  if (f.write != detail::Write::kOmitEmpty) return false;
  switch (f.kind) {
    case FieldKind::kText: return static_cast<const std::string*>(p)->empty();
    // An optional that holds an empty text has a value, so it is still written, as "".
    case FieldKind::kOptText: return !static_cast<const std::optional<std::string>*>(p)->has_value();
    case FieldKind::kClipFileList: return static_cast<const std::vector<ClipFile>*>(p)->empty();
    default: return false;
  }
}

// Declared ahead because write_value and write_record call each other: a record's field may itself
// be a record or a list of them.
void write_record(std::string& out, const RecordDesc& desc, const void* record);

// The kind is the only type information p carries and the casts are unchecked, so a table row's
// kind must match the member its accessor returns.
void write_value(std::string& out, FieldKind kind, const void* p) {
  switch (kind) {
    case FieldKind::kText:
      append_json_string(out, *static_cast<const std::string*>(p));
      return;
    case FieldKind::kOptText: {
      const auto& v = *static_cast<const std::optional<std::string>*>(p);
      if (v) {
        append_json_string(out, *v);
      } else {
        // The key is already in the output by now, so none still needs a value after the colon.
        out += "null";
      }
      return;
    }
    case FieldKind::kU16: append_u64(out, *static_cast<const std::uint16_t*>(p)); return;
    case FieldKind::kU32: append_u64(out, *static_cast<const std::uint32_t*>(p)); return;
    case FieldKind::kU64: append_u64(out, *static_cast<const std::uint64_t*>(p)); return;
    case FieldKind::kOptU32: {
      const auto& v = *static_cast<const std::optional<std::uint32_t>*>(p);
      if (v) {
        append_u64(out, *v);
      } else {
        out += "null";
      }
      return;
    }
    case FieldKind::kBool: out += *static_cast<const bool*>(p) ? "true" : "false"; return;
    case FieldKind::kTextList: {
      out += '[';
      bool first = true;
      for (const auto& s : *static_cast<const std::vector<std::string>*>(p)) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, s);
      }
      out += ']';
      return;
    }
    case FieldKind::kDevice: write_record(out, detail::device_info_desc(), p); return;
    case FieldKind::kClipKind: {
      switch (*static_cast<const ClipKind*>(p)) {
        case ClipKind::kText: out += "\"text\""; return;
        case ClipKind::kImage: out += "\"image\""; return;
        case ClipKind::kFiles: out += "\"files\""; return;
      }
      return;
    }
    case FieldKind::kClipFileList: {
      out += '[';
      bool first = true;
      for (const auto& f : *static_cast<const std::vector<ClipFile>*>(p)) {
        if (!first) out += ',';
        first = false;
        // Each element is a full object with its own comma state inside write_record; the flag
        // here only separates the elements.
        write_record(out, detail::clip_file_desc(), &f);
      }
      out += ']';
      return;
    }
    case FieldKind::kClipMeta: write_record(out, detail::clip_meta_desc(), p); return;
    case FieldKind::kAgentMeta: write_record(out, detail::agent_meta_desc(), p); return;
    case FieldKind::kChatMeta: write_record(out, detail::chat_meta_desc(), p); return;
    case FieldKind::kChatMetaList: {
      out += '[';
      bool first = true;
      for (const auto& m : *static_cast<const std::vector<ChatMeta>*>(p)) {
        if (!first) out += ',';
        first = false;
        write_record(out, detail::chat_meta_desc(), &m);
      }
      out += ']';
      return;
    }
  }
}

// The flag belongs to the object being written and is shared by all calls that add to it, so a
// comma precedes each key but the first.
void write_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  append_json_string(out, key);
  out += ':';
}

// The tables hold accessors on mutable records; writing only reads through them.
void write_fields(std::string& out, bool& first, const RecordDesc& desc, const void* record) {
  void* r = const_cast<void*>(record);
  for (const FieldDesc& f : desc.fields) {
    const void* p = f.at(r);
    // Skipping must come before write_key, or a key without a value would remain. A DeviceInfo
    // with empty dh thus ends right after its platform value, with no stray comma.
    if (omitted(f, p)) continue;
    write_key(out, first, f.name);
    write_value(out, f.kind, p);
  }
}

void write_record(std::string& out, const RecordDesc& desc, const void* record) {
  out += '{';
  bool first = true;
  write_fields(out, first, desc, record);
  out += '}';
}

}  // namespace

// Appends one entry and no braces: the caller opens and closes the object and passes the same flag
// to each call for it.
Result<void> serialize_message_tag(std::string& out, bool& first, std::string_view tag) {
  write_key(out, first, "type");
  append_json_string(out, tag);
  return {};
}

Result<void> serialize_port_field(std::string& out, bool& first, std::uint16_t port) {
  write_key(out, first, "port");
  append_u64(out, port);
  return {};
}

Result<void> serialize_device_info(std::string& out, bool& first, std::string_view key,
                                   const DeviceInfo& device) {
  write_key(out, first, key);
  write_record(out, detail::device_info_desc(), &device);
  return {};
}

// Appends to out without clearing it. The flag set by the tag carries over into write_fields, so
// port 80 after a tag "x" gives {"type":"x","port":80}, and a variant with no fields gives just
// {"type":"x"}.
Result<void> serialize_message(const Message& message, std::string& out) {
  out += '{';
  bool first = true;
  auto tagged = serialize_message_tag(out, first, message_tag(message));
  if (!tagged) return tagged;
  Message& m = const_cast<Message&>(message);
  // Table and storage must come from the same alternative, since the accessors cast blindly. The
  // const_cast above only satisfies variant_storage's signature; nothing is modified.
  write_fields(out, first, detail::variant_desc(message.index()), detail::variant_storage(m));
  out += '}';
  return {};
}

}  // namespace qf::msg
