// chat_read, chat_send and ask_human: group chats for agents.
#include <algorithm>
#include <span>

#include "app/agents/agents.h"
#include "app/chat/chat.h"
#include "app/control/methods.h"
#include "app/runtime/blocking.h"
#include "app/state/look_until.h"
#include "core/text/unicode.h"

namespace qf::app::control {

using chat::ChatRecord;

namespace {

// An absent text still gives a value, so agent_message_json adds the same keys for every record.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

// One look: the records that pass, and the counter of that moment (read
// together by the chat).
ChatLook look_at_chat(AppState& state, std::string_view group_id, std::uint64_t cursor,
                      const std::function<bool(const ChatRecord&)>& keep) {
  // next_seq belongs to the whole page, before the filter below: records that keep rejects are
  // still covered by the cursor and are not looked at again by a caller that continues from it.
  chat::ChatPage page = chat::chat_records_after(state, group_id, cursor);
  std::erase_if(page.records, [&](const ChatRecord& r) { return !keep(r); });
  return ChatLook{std::move(page.records), page.next_seq};
}

}  // namespace

// The filter behind chat_read. An agent's own messages are dropped first, even if they mention it.
// Without addressed_to_me all others pass; with it a record must name the agent in `to` or mention
// it in the text.
bool record_is_for_agent(std::string_view me, std::string_view agent_name, bool addressed_to_me,
                         const ChatRecord& record) {
  // Both the device and the author must match: an agent of the same name on another device is
  // heard, and so is a person or another agent on this one.
  if (record.device_id == me && record.author && *record.author == agent_name) return false;
  if (!addressed_to_me) return true;
  if (record.to && text::equal_ascii_folded(*record.to, agent_name)) return true;
  // Both sides are lowered in full, so the mention is found in any case: agent "Bob" is found in
  // "ask @BOB, please". The `to` field above folds ASCII letters only.
  const std::string mention = "@" + text::lower_full(agent_name);
  return text::lower_full(record.text).find(mention) != std::string::npos;
}

// The form in which chat_read and ask_human hand a record to an agent. A record without an author
// counts as a person's, which decides both `from` and `is_human`; ask_human picks its answer by
// the same rule.
json::Value agent_message_json(const ChatRecord& record, std::string_view me) {
  json::Value v = json::Value::object();
  v.add("seq", json::Value::u64(record.seq));
  v.add("from", json::Value::string(record.author ? *record.author + " (" + record.device_name + ")"
                                                  : "человек (" + record.device_name + ")"));
  v.add("is_human", json::Value::boolean(!record.author));
  // True for anything written on this device, be it by its person or by any of its agents.
  v.add("this_device", json::Value::boolean(record.device_id == me));
  v.add("text", json::Value::string(record.text));
  v.add("kind", json::Value::string(record.kind));
  v.add("file_name", optional_text(record.file_name));
  v.add("file_path", optional_text(record.file_path));
  v.add("to", optional_text(record.to));
  v.add("is_question", json::Value::boolean(record.ask));
  v.add("created_at", json::Value::u64(record.created_at));
  return v;
}

// Waits until a look finds a record that passes, or the wait runs out; the records may then be
// empty, which callers must handle. The texts and the filter come by value since the coroutine
// outlives the call that starts it; `state` is a reference and must live until the wait ends.
asio::awaitable<ChatLook> wait_for_chat(AppState& state, std::string group_id, std::uint64_t cursor,
                                        std::function<bool(const ChatRecord&)> keep, std::chrono::seconds wait) {
  // The look can run many times, so it owns the group id and the filter. It starts from the same
  // cursor each time: records rejected before are filtered again, and none is lost between two
  // looks.
  auto look = [&state, group_id = std::move(group_id), cursor, keep = std::move(keep)] {
    return look_at_chat(state, group_id, cursor, keep);
  };
  // Only records that passed the filter end the wait. A message that keep rejects may move
  // next_seq but leaves the caller waiting.
  auto found = [](const ChatLook& seen) { return !seen.records.empty(); };
  co_return co_await look_until_found(chat::chat_signal(state), wait, std::move(look), std::move(found));
}

// Returns the messages after the caller's cursor, waiting for one if there is none yet. The agent
// passes the returned cursor to its next call to go on from there.
asio::awaitable<ControlOutcome> chat_read_method(AppHandle app, const json::Value* params) {
  AppState& state = app.state;
  auto group = resolve_control_group(state, params);
  if (!group) co_return control_failure(group.error());
  const std::string name = control_agent_name(params);
  const std::uint64_t after = control_param_cursor(params);
  const std::uint64_t limit = control_param_count(params, kChatReadLimit);
  const std::uint64_t wait = control_param_count(params, kChatReadWaitSeconds);
  const bool addressed = control_param_flag(params, "addressed_to_me");
  const std::string me = state.me.id;

  // The cursor comes from the same locked look as the records, so nothing
  // stored in between is passed over unseen.
  std::function<bool(const ChatRecord&)> keep = [me, name, addressed](const ChatRecord& r) {
    return record_is_for_agent(me, name, addressed, r);
  };
  ChatLook look = co_await wait_for_chat(state, group->id, after, std::move(keep), std::chrono::seconds(wait));
  std::span<const ChatRecord> kept(look.records);
  // The newest records win: of 70 that passed with a limit of 50, the last 50 are returned. The
  // cursor below still covers the 20 older ones. The span only views look.records, so `look` has
  // to stay alive until the messages are built.
  if (kept.size() > limit) kept = kept.last(limit);
  json::Value messages = json::Value::array();
  for (const auto& r : kept) messages.push(agent_message_json(r, me));
  json::Value result = json::Value::object();
  // Taken from the look and not from the last message: it moves on even when the filter rejected
  // everything or the wait ended with nothing.
  result.add("cursor", json::Value::u64(look.next_seq));
  result.add("group", json::Value::string(group->name));
  result.add("messages", std::move(messages));
  co_return result;
}

// Stores a message under the agent's name, with a file if one is named. The checks, the reading
// and the storing form one job, so any failure before send_chat_message leaves the chat as it was.
asio::awaitable<ControlOutcome> chat_send_method(AppHandle app, const json::Value* params) {
  auto group = resolve_control_group(app.state, params);
  if (!group) co_return control_failure(group.error());
  std::string text = control_param_str(params, "text").value_or("");
  const auto file_path = control_param_str(params, "file_path");
  const std::string name = control_agent_name(params);
  const auto to = control_param_str(params, "to");
  // Reading the file and storing the item (with its attachment) touch the
  // disk: both run on the blocking pool.
  auto job = [app, group_id = group->id, text = std::move(text), file_path, name,
              to]() mutable -> Result<ChatRecord, std::string> {
    std::optional<chat::ChatAttachment> attachment;
    if (file_path) {
      auto file = read_agent_file(*file_path);
      if (!file) return Unexpected<std::string>{file.error()};
      // The name and the bytes are moved out, so a large file is not held twice.
      attachment = chat::ChatAttachment{std::move(file->name), std::move(file->bytes)};
    } else if (text::is_blank(text)) {
      // Text made only of blanks is refused when no file goes with it; beside a file it may be
      // blank or absent.
      return Unexpected<std::string>{std::string(agents::kNeedTextOrFile)};
    }
    chat::ChatSendOptions options;
    options.author = name;
    options.to = to;
    return chat::send_chat_message(app, group_id, std::move(text), std::move(attachment), std::move(options));
  };
  auto sent = co_await blocking_job_result(app.runtime, std::move(job));
  if (!sent) co_return control_failure(sent.error());
  if (!*sent) co_return control_failure(sent->error());
  // The reference points into `sent`, which lives in the coroutine's frame until the reply is
  // built.
  const ChatRecord& record = **sent;
  json::Value result = json::Value::object();
  // The name comes from the stored record, so the agent sees what the chat kept and not merely
  // what it asked for.
  result.add("as", optional_text(record.author));
  result.add("cursor", json::Value::u64(record.seq));
  result.add("group", json::Value::string(group->name));
  result.add("sent", json::Value::boolean(true));
  co_return result;
}

// Posts a question to the group, then waits for the first message of a person after it. Running
// out of time is not a failure: the question stays posted, and the reply says answered = false
// with a hint.
asio::awaitable<ControlOutcome> ask_human_method(AppHandle app, const json::Value* params) {
  AppState& state = app.state;
  auto group = resolve_control_group(state, params);
  if (!group) co_return control_failure(group.error());
  const auto question = control_param_str(params, "question");
  if (!question) co_return control_failure(std::string(kNeedQuestion));
  const std::uint64_t wait = control_param_count(params, kAskHumanWaitSeconds);
  const std::string name = control_agent_name(params);

  auto post = [app, group_id = group->id, text = *question, name]() {
    chat::ChatSendOptions options;
    options.author = name;
    options.to = std::string(kHumanAddressee);
    // This flag comes back to readers as `is_question` in agent_message_json.
    options.ask = true;
    return chat::send_chat_message(app, group_id, text, std::nullopt, std::move(options));
  };
  auto posted = co_await blocking_job_result(app.runtime, std::move(post));
  if (!posted) co_return control_failure(posted.error());
  if (!*posted) co_return control_failure(posted->error());
  // The wait starts from the question's own number, so nothing a person wrote before it can be
  // taken for the answer. An answer stored between the post and the first look is still found.
  const std::uint64_t asked_at = (*posted)->seq;

  // Only a person's message answers: agents and the assistant carry an
  // author, and reactions are never among the records.
  std::function<bool(const ChatRecord&)> by_person = [](const ChatRecord& r) { return !r.author; };
  ChatLook look = co_await wait_for_chat(state, group->id, asked_at, std::move(by_person), std::chrono::seconds(wait));
  json::Value result = json::Value::object();
  if (!look.records.empty()) {
    // The first message of any person in the group is taken, whether or not it is addressed to the
    // agent. With the question at 40, an agent's message at 42 and people's at 43 and 45, the
    // answer is 43.
    const ChatRecord& answer = look.records.front();
    // The answer's number: records that came in during the wait after it
    // stay ahead of the agent's next chat_read.
    result.add("answer", agent_message_json(answer, state.me.id));
    result.add("answered", json::Value::boolean(true));
    result.add("cursor", json::Value::u64(answer.seq));
  } else {
    result.add("answered", json::Value::boolean(false));
    // The cursor stays at the question, so a late answer is still found by a chat_read that starts
    // from here.
    result.add("cursor", json::Value::u64(asked_at));
    result.add("hint", json::Value::string(std::string(kAskHumanHint)));
  }
  result.add("group", json::Value::string(group->name));
  co_return result;
}

}  // namespace qf::app::control
