// Agent messages from other devices: checks, the saved file, the inbox item.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/agents/agents.h"
#include "app/groups/groups.h"
#include "app/storage/atomic_file.h"
#include "app/transport/inbox.h"
#include "core/crypto/sha256.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::agents {

namespace fs = std::filesystem;

namespace {

// The id's part of a received file's name, in characters: a prefix first,
// the id itself (up to this many) when that name is taken.
constexpr std::size_t kIdPrefixChars = 8;
constexpr std::size_t kWholeIdChars = 64;
// Names tried for one file before the last error stands.
constexpr unsigned kMaxNameTries = 1000;

std::string_view as_text(crypto::ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What the inbox holds of earlier items: whether one has this id, and the
// file paths its items record.
struct InboxTrace {
  bool holds_id = false;
  std::set<std::string> paths;
};

InboxTrace inbox_trace(AgentInboxState& inbox, std::string_view id) {
  InboxTrace trace;
  auto items = inbox.items.lock();
  for (const AgentInboxItem& item : *items) {
    if (item.id == id) trace.holds_id = true;
    if (item.file_path) trace.paths.insert(*item.file_path);
  }
  return trace;
}

}  // namespace

std::string agent_safe_name(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  text::for_each_code_point(text, [&](char32_t c) {
    if (c == U'.' || c == U'-' || c == U'_' || c == U' ' || text::is_letter_or_number(c)) {
      text::append_utf8(safe, c);
    } else {
      safe.push_back('_');
    }
  });
  return safe;
}

std::optional<fs::path> agent_inbox_file_path(const fs::path& inbox_dir, std::string_view id,
                                              std::string_view file_name, unsigned attempt) {
  const std::string safe = agent_safe_name(file_name);
  std::string name;
  if (attempt == 0) {
    name = agent_safe_name(text::first_chars(id, kIdPrefixChars)) + "-" + safe;
  } else {
    const std::string whole = agent_safe_name(text::first_chars(id, kWholeIdChars));
    name = attempt == 1 ? whole + "-" + safe : fmt::format("{}-{}-{}", whole, attempt, safe);
  }
  const fs::path leaf(name);
  // The safe form leaves no separator, so the name is one component; the
  // check still guards the join against any name that is not a plain file
  // name of this folder.
  if (name.empty() || leaf == "." || leaf == ".." || leaf.has_parent_path()) return std::nullopt;
  fs::path joined = inbox_dir / leaf;
  if (joined.parent_path() != inbox_dir) return std::nullopt;
  return joined;
}

void make_room_in_inbox(const fs::path& dir, std::uint64_t incoming, std::uint64_t cap) {
  struct Held {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type written;
  };
  std::vector<Held> files;
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    files.push_back(Held{it->path(), size, written});
    total += size;
  }
  if (total + incoming <= cap) return;
  std::sort(files.begin(), files.end(), [](const Held& a, const Held& b) { return a.written < b.written; });
  auto& log = log::get("agents");
  for (const auto& file : files) {
    if (total + incoming <= cap) break;
    std::error_code rm_ec;
    if (fs::remove(file.path, rm_ec)) {
      total -= file.size;
      log.info("inbox full: removed {}", text::to_valid_utf8(file.path.filename().native()));
    } else if (rm_ec) {
      log.warn("inbox full: cannot remove {}: {}", text::to_valid_utf8(file.path.filename().native()),
               rm_ec.message());
    }
  }
}

TextResult<void> handle_agent_message(AppState& state, std::string_view sender_name, const msg::AgentMeta& meta,
                                      crypto::ByteView payload) {
  if (!state.agent_access.load()) return Unexpected{std::string(groups::kAgentAccessOff)};
  // The frame reader checked the digest already; this keeps the function's
  // own promise for every caller.
  if (crypto::sha256_hex(payload) != meta.sha256) return Unexpected{std::string(kChecksumMismatch)};
  // Refused before its id counts as seen: a later delivery gets the same answer.
  const std::size_t text_len = static_cast<std::size_t>(std::min<std::uint64_t>(meta.text_len, payload.size()));
  if (text_len > kMaxAgentTextBytes) return Unexpected{std::string(kAgentTextTooLong)};
  std::string text = text::to_valid_utf8(as_text(payload.first(text_len)));
  // Each bad byte becomes three: the repaired text is held to the limit too.
  if (text.size() > kMaxAgentTextBytes) return Unexpected{std::string(kAgentTextTooLong)};
  // Recorded now, so a second delivery arriving meanwhile is dropped; given
  // back below when storing fails.
  if (!check_seen_id(state, meta.id)) return {};
  // The inbox keeps more items than the seen ids hold: an id it still has
  // is a repeat too. Its recorded paths stay with their items, also once the
  // cap removed the file, so no later file takes one of those names.
  const InboxTrace trace = inbox_trace(agent_inbox(state), meta.id);
  if (trace.holds_id) return {};

  AgentInboxItem item;
  item.id = meta.id;
  item.channel = meta.channel;
  item.text = std::move(text);
  item.from_device = std::string(sender_name);
  item.created_at = meta.created_at;

  if (meta.file_name) {
    const crypto::ByteView file = payload.subspan(text_len);
    const fs::path dir = state.data_dir / kInboxFolder;
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure shows in the write below
    if (!agent_inbox_file_path(dir, meta.id, *meta.file_name)) {
      forget_seen_id(state, meta.id);
      return Unexpected{std::string("cannot save file: bad file name")};
    }
    make_room_in_inbox(dir, file.size(), kMaxInboxFolderBytes);
    // A name that is taken (a file there, or an item still recording it)
    // belongs to an earlier item: another id with the same prefix and file
    // name, or this id once the inbox and the seen ids forgot it (after a
    // restart, say). Refusing would fail an honest sender for a clash it
    // cannot see, so the file goes to the next free name, and the item
    // records the name it got: the path an agent reads always holds that
    // item's bytes, and the first name stays "<id prefix>-<name>" as before.
    std::optional<fs::path> path;
    int error = EEXIST;
    for (unsigned n = 0; n < kMaxNameTries && !path && error == EEXIST; ++n) {
      auto candidate = agent_inbox_file_path(dir, meta.id, *meta.file_name, n);
      if (!candidate) break;  // an id or name too odd for the longer forms
      if (trace.paths.contains(text::to_valid_utf8(candidate->native()))) continue;
      auto written = storage::write_private_file(*candidate, as_text(file), {.exclusive = true});
      if (written) {
        path = std::move(candidate);
      } else {
        error = written.error();
      }
    }
    if (!path) {
      forget_seen_id(state, meta.id);
      return Unexpected{"cannot save file: " + storage::os_error_text(error)};
    }
    item.file_path = text::to_valid_utf8(path->native());
    item.file_name = *meta.file_name;
    item.file_size = file.size();
  }

  const std::string channel = item.channel;
  push_agent_inbox(agent_inbox(state), std::move(item));
  log::get("agents").info("agent message on #{} from {}", channel, sender_name);
  return {};
}

}  // namespace qf::app::agents
