// Records carried inside messages: the device as peers see it and the
// descriptions of clipboard, agent-channel and chat items whose bytes travel
// in a frame's payload. Plain values; reading and writing them is the message
// codec's job (message_codec.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qf::msg {

// A device as the other devices see it.
struct DeviceInfo {
  std::string id;        // UUID, hyphenated
  std::string name;      // display name
  std::string platform;  // "linux" for this build
  std::string dh;        // X25519 public key as 64 lowercase hex digits; empty when none.
                         // Left out on writing when empty; a missing key reads as empty.
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// What a clipboard item's payload holds. Written as its name.
enum class ClipKind : std::uint8_t {
  kText,   // "text": UTF-8 text
  kImage,  // "image": a PNG file
  kFiles,  // "files": the listed files' contents one after another
};

// One file of a files clip; the sizes cut the payload in list order.
struct ClipFile {
  std::string name;  // file name without its folder
  std::uint64_t size = 0;
  friend bool operator==(const ClipFile&, const ClipFile&) = default;
};

// One clipboard item; its content is the frame's payload.
struct ClipMeta {
  std::string id;  // UUID v4, the sender's history entry id
  ClipKind kind = ClipKind::kText;
  std::uint64_t created_at = 0;  // Unix ms
  std::string sha256;            // lowercase hex digest of the whole payload
  std::optional<std::uint32_t> width;   // image only
  std::optional<std::uint32_t> height;  // image only
  std::vector<ClipFile> files;          // files only; left out on writing when empty
  friend bool operator==(const ClipMeta&, const ClipMeta&) = default;
};

// One agent-channel item: the payload is the text, then the attached file.
struct AgentMeta {
  std::string id;
  std::string channel;
  std::uint64_t created_at = 0;
  std::uint64_t text_len = 0;
  std::optional<std::string> file_name;
  std::string sha256;
  friend bool operator==(const AgentMeta&, const AgentMeta&) = default;
};

// One chat item: its bytes are the text (text_len) then the file (file_len).
struct ChatMeta {
  std::string id;
  std::uint64_t created_at = 0;
  std::string device_id;
  std::string device_name;
  std::optional<std::string> author;  // agent or assistant name; none for a person
  std::uint64_t text_len = 0;
  std::optional<std::string> file_name;
  std::uint64_t file_len = 0;   // attachment bytes carried with this item
  std::uint64_t file_size = 0;  // the attachment's full size
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string sha256;  // digest of this item's own bytes
  std::optional<std::string> to;  // an agent's name or "human"; none for everyone
  bool ask = false;               // a question an agent waits to see answered
  std::optional<std::string> react_to;  // reacted-to item id; left out on writing when none
  friend bool operator==(const ChatMeta&, const ChatMeta&) = default;
};

// What the interface shows of the relay connection. Not a wire record; kept
// here so the name stays apart from the relay_status message.
struct RelayLinkStatus {
  std::string addr;
  std::optional<std::string> error;
  bool enabled = false;
  bool connected = false;
  friend bool operator==(const RelayLinkStatus&, const RelayLinkStatus&) = default;
};

}  // namespace qf::msg
