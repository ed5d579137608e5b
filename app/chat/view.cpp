// The read side of a chat: items with their reactions folded in, read marks
// and the summary of the state snapshot.
#include <algorithm>
#include <map>
#include <utility>

#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "core/text/unicode.h"

namespace qf::app::chat {

namespace {

std::vector<ChatRecord> fold_reactions(const std::vector<ChatRecord>& records, std::string_view me) {
  // The counting reaction of each device on each item: its latest, the
  // later stored one on equal times.
  struct Counting {
    const ChatRecord* record;
    std::size_t order;
  };
  std::map<std::pair<std::string_view, std::string_view>, Counting> counting;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ChatRecord& r = records[i];
    if (!r.react_to) continue;
    auto [it, added] = counting.try_emplace({*r.react_to, r.device_id}, Counting{&r, i});
    if (!added && r.created_at >= it->second.record->created_at) it->second = Counting{&r, i};
  }
  std::vector<Counting> shown;
  for (const auto& [key, c] : counting) {
    if (!c.record->text.empty()) shown.push_back(c);  // an empty emoji withdraws
  }
  std::sort(shown.begin(), shown.end(), [](const Counting& a, const Counting& b) {
    if (a.record->created_at != b.record->created_at) return a.record->created_at < b.record->created_at;
    return a.order < b.order;
  });

  std::map<std::string_view, std::vector<ReactionView>> gathered;
  for (const Counting& c : shown) {
    auto& views = gathered[*c.record->react_to];
    const std::string& emoji = c.record->text;
    const bool mine = c.record->device_id == me;
    auto view = std::find_if(views.begin(), views.end(), [&](const ReactionView& v) { return v.emoji == emoji; });
    if (view == views.end()) {
      views.push_back(ReactionView{emoji, 1, mine, {c.record->device_id}});
    } else {
      ++view->count;
      view->mine = view->mine || mine;
      view->who.push_back(c.record->device_id);
    }
  }

  std::vector<ChatRecord> out;
  for (const ChatRecord& r : records) {
    if (r.react_to) continue;
    ChatRecord copy = r;
    auto it = gathered.find(r.id);
    copy.reactions = it == gathered.end() ? std::vector<ReactionView>{} : std::move(it->second);
    out.push_back(std::move(copy));
  }
  return out;
}

ChatSummary summary_of(const GroupChat& chat, std::string_view me, const std::map<std::string, std::string>& aliases) {
  ChatSummary summary;
  for (const ChatRecord& r : chat.messages) {
    if (r.device_id != me && !r.react_to && r.created_at > chat.last_read) ++summary.unread;
  }
  auto newest = std::find_if(chat.messages.rbegin(), chat.messages.rend(),
                             [](const ChatRecord& r) { return !r.react_to.has_value(); });
  if (newest == chat.messages.rend()) return summary;
  const ChatRecord& r = *newest;
  if (r.kind == "file") {
    summary.last_text = "📎 " + r.file_name.value_or("");
  } else if (r.kind == "image") {
    summary.last_text = "🖼 Картинка";
  } else {
    summary.last_text = text::first_chars(r.text, kDigestChars);
  }
  if (r.author) {
    summary.last_from = *r.author;
  } else if (auto alias = aliases.find(r.device_id); alias != aliases.end()) {
    summary.last_from = alias->second;
  } else {
    summary.last_from = r.device_name;
  }
  summary.last_at = r.created_at;
  return summary;
}

}  // namespace

std::vector<ChatRecord> chat_view(AppState& state, std::string_view group_id) {
  // Folded outside the lock, on a copy.
  return fold_reactions(chat_snapshot(state, group_id), state.me.id);
}

void mark_chat_read(AppHandle app, std::string_view group_id) {
  // Only a group's chat has a read mark: any other id would leave a chat
  // file behind for nothing.
  std::optional<WriteClaim> claim = claim_group(app.state, group_id);
  if (!claim) return;
  {
    auto store = chat_store(app.state).lock();
    // A group removed meanwhile does not get its chat file back.
    if (!claim_holds(*store, *claim)) return;
    load_chat(*store, group_id).last_read = app.state.clock();
    save_read_mark(*store, group_id);
  }
  emit_state_changed(app.shell);
}

ChatSummary chat_summary(AppState& state, std::string_view group_id,
                         const std::map<std::string, std::string>& aliases) {
  const std::string me = state.me.id;
  return with_chat(state, group_id, [&](const GroupChat& chat) { return summary_of(chat, me, aliases); });
}

}  // namespace qf::app::chat
