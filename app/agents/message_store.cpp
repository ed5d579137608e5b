// The agent inbox: numbering, reading, waiting, and the agent's view.
#include <utility>

#include "app/agents/agents.h"
#include "app/state/look_until.h"

namespace qf::app::agents {

// Holds agent messages in a numbered in-memory queue and hands out copies to readers. A push
// appends and trims under the items lock, then wakes the waiters; a waiting reader repeats the
// plain read through look_until_found. Readers keep their own place by passing the last number
// they saw, so reading removes nothing.
AgentInboxState& agent_inbox(AppState& state) { return state.module_state<AgentInboxState>(); }

std::uint64_t agent_text_bytes(const AgentInboxItem& item) {
  auto optional = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  return item.text.size() + item.channel.size() + item.id.size() + item.from_device.size() +
         optional(item.file_path) + optional(item.file_name);
}

std::uint64_t push_agent_inbox(AgentInboxState& inbox, AgentInboxItem item) {
  std::uint64_t seq = 0;
  {
    // Numbering and appending in one section: two pushes at once can never
    // stand in the queue against their number order.
    auto items = inbox.items.lock();
    seq = inbox.seq.load() + 1;
    item.seq = seq;
    items->push_back(std::move(item));
    // Recounted on each push, so there is no running total to keep in step with the queue.
    std::uint64_t text_bytes = 0;
    for (const AgentInboxItem& held : *items) text_bytes += agent_text_bytes(held);
    // The new item is already counted: a 501st item pushes out the first. Numbers of dropped items
    // are not reused.
    while (!items->empty() && (items->size() > kMaxInboxItems || text_bytes > kInboxTextBudgetBytes)) {
      text_bytes -= agent_text_bytes(items->front());
      items->pop_front();
    }
    // Stored after the append, so a reader of the atomic without the lock cannot see the number
    // too early.
    inbox.seq.store(seq);
  }
  // Outside the lock, so woken readers need not wait for this push to release it.
  inbox.signal.wake_all();
  return seq;
}

std::vector<AgentInboxItem> read_agent_inbox(AgentInboxState& inbox, std::string_view channel, std::uint64_t after) {
  std::vector<AgentInboxItem> found;
  auto items = inbox.items.lock();
  for (const auto& item : *items) {
    // Numbers start at 1, so `after` 0 returns everything still held.
    if (item.seq <= after) continue;
    if (channel != kAllChannels && item.channel != channel) continue;
    found.push_back(item);
  }
  return found;
}

asio::awaitable<std::vector<AgentInboxItem>> wait_agent_inbox(AgentInboxState& inbox, std::string channel,
                                                              std::uint64_t after, std::chrono::seconds wait) {
  // The channel is moved into the closure, but the inbox is held by reference and must outlive the
  // wait.
  auto look = [&inbox, channel = std::move(channel), after] { return read_agent_inbox(inbox, channel, after); };
  auto found = [](const std::vector<AgentInboxItem>& items) { return !items.empty(); };
  co_return co_await look_until_found(inbox.signal, wait, std::move(look), std::move(found));
}

json::Value agent_item_json(const AgentInboxItem& item) {
  json::Value v = json::Value::object();
  v.add("seq", json::Value::u64(item.seq));
  v.add("id", json::Value::string(item.id));
  v.add("channel", json::Value::string(item.channel));
  v.add("text", json::Value::string(item.text));
  v.add("from_device", json::Value::string(item.from_device));
  v.add("created_at", json::Value::u64(item.created_at));
  if (item.file_path) v.add("file_path", json::Value::string(*item.file_path));
  if (item.file_name) v.add("file_name", json::Value::string(*item.file_name));
  if (item.file_size) v.add("file_size", json::Value::u64(*item.file_size));
  return v;
}

}  // namespace qf::app::agents
