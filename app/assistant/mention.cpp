// The mention trigger and the reply task: from a chat item that names the
// assistant to its answer in the chat.
#include <deque>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "app/assistant/assistant.h"
#include "app/chat/chat.h"
#include "app/groups/groups.h"
#include "app/state/notices.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::assistant {
namespace {

// Kept in lower case and without the "@", as mentions_word searches lowered text and adds the sign
// itself.
constexpr std::string_view kFixedWords[] = {"ии", "ai", "ассистент", "assistant"};

// The character that ends just before byte `end` of valid UTF-8 text.
char32_t char_before(std::string_view s, std::size_t end) {
  // Needs `end` above 0. The loop steps back over continuation bytes (10xxxxxx): for "и", bytes D0
  // B8, with `end` 2 it starts at B8 and stops at D0.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  char32_t cp = 0;
  std::size_t bad = 0;
  // Undecodable bytes become the replacement character, which is neither letter nor number and so
  // counts as a word boundary.
  return text::decode_utf8(s, start, cp, bad) != 0 ? cp : text::kReplacementCharacter;
}

char32_t char_at(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  std::size_t bad = 0;
  return text::decode_utf8(s, i, cp, bad) != 0 ? cp : text::kReplacementCharacter;
}

bool mentions_word(std::string_view lowered, std::string_view word) {
  const std::string needle = "@" + std::string(word);
  // A refused hit does not end the search. In "x@ai @ai" the hit at 1 fails because of the "x",
  // and the one at 5 is still found.
  for (std::size_t at = lowered.find(needle); at != std::string_view::npos; at = lowered.find(needle, at + 1)) {
    if (at > 0 && text::is_letter_or_number(char_before(lowered, at))) continue;
    const std::size_t after = at + needle.size();
    // The end of the text is a boundary too. "@ai, hi" matches, while "@aid" is refused for the
    // "d".
    if (after < lowered.size() && text::is_letter_or_number(char_at(lowered, after))) continue;
    return true;
  }
  return false;
}

// One answer waiting for its turn.
struct AnswerJob {
  std::string group_id;
  std::string group_name;
  // A copy from the moment of the mention, so a job that waits is answered with these settings
  // even if they change meanwhile.
  storage::AssistantSettings settings;
};

// The device's answers in progress and those waiting.
struct AnswerQueueState {
  // Guards both fields below.
  std::mutex mu;
  // Counts workers rather than jobs: start_answer raises it for a new worker, and a worker lowers
  // it when it finds nothing waiting. A worker that takes the next job leaves it alone.
  std::size_t running = 0;
  std::deque<AnswerJob> waiting;
};

// Answers jobs one after another until the queue is empty; at most
// kMaxConcurrentAnswers of these run per device.
asio::awaitable<void> answer_worker(AppHandle app, AnswerJob job) {
  auto& queue = app.state.module_state<AnswerQueueState>();
  for (;;) {
    // An exception leaving the loop would skip the decrement below and take the slot out of use,
    // so it is logged and the worker goes on to the next job.
    try {
      co_await assistant_reply_task(app, std::move(job.group_id), std::move(job.group_name), std::move(job.settings));
    } catch (const std::exception& e) {
      log::get("assistant").warn("assistant: answer ended early: {}", e.what());
    }
    // Taken after the await and released at the end of each pass, so it is not held while an
    // answer is produced. The empty check and the decrement share one lock; otherwise start_answer
    // could queue a job behind a worker that is just leaving, and nobody would pick it up.
    std::lock_guard lock(queue.mu);
    if (queue.waiting.empty()) {
      --queue.running;
      co_return;
    }
    job = std::move(queue.waiting.front());
    queue.waiting.pop_front();
  }
}

void start_answer(AppHandle app, AnswerJob job) {
  auto& queue = app.state.module_state<AnswerQueueState>();
  {
    std::lock_guard lock(queue.mu);
    // With a limit of 2, the third mention waits here and goes to whichever worker finishes first.
    if (queue.running >= kMaxConcurrentAnswers) {
      queue.waiting.push_back(std::move(job));
      return;
    }
    // Raised under the same lock as the check, so two threads cannot both claim the last slot.
    ++queue.running;
  }
  app.runtime.spawn("assistant answer", answer_worker(app, std::move(job)));
}

// The speaker of a transcript line.
std::string speaker_of(AppHandle app, const chat::ChatRecord& record) {
  // An author stored in the record wins over the device that sent it.
  if (record.author) return *record.author;
  if (record.device_id == app.state.me.id) return app.state.me.name;
  return groups::device_display_name(app.state, record.device_id, record.device_name);
}

// The label after the assistant's name: the tool, or the model's last part.
std::string author_label(const storage::AssistantSettings& s) {
  if (s.mode == "account") {
    if (s.cli == "claude") return "Claude Code";
    if (s.cli == "gemini") return "Gemini CLI";
    if (s.cli == "codex") return "Codex";
    return s.cli;
  }
  std::string model(text::trim_white_space(s.model));
  if (model.empty()) model = storage::default_assistant_model(s.provider).value_or("");
  // "vendor/model-x" gives "model-x"; a name without a slash stays whole.
  const std::size_t slash = model.rfind('/');
  return slash == std::string::npos ? model : model.substr(slash + 1);
}

}  // namespace

bool mentions_assistant(std::string_view text, std::string_view name) {
  const std::string lowered = text::lower_full(text);
  for (std::string_view word : kFixedWords) {
    if (mentions_word(lowered, word)) return true;
  }
  const std::string own = text::lower_full(text::trim_white_space(name));
  // A blank name must not be searched: the needle would be a bare "@", which matches in "meet @
  // noon".
  return !own.empty() && mentions_word(lowered, own);
}

void assistant_on_mention(AppHandle app, std::string_view group_id, std::string_view text) {
  AnswerJob job;
  {
    // The block limits the lock to the copies; the text scan and the readiness check, which may
    // search the disk for a tool, run after it is released.
    auto config = app.state.config.lock();
    const storage::Group* group = storage::find_group(*config, group_id);
    if (group == nullptr || !group->assistant) return;
    job.group_id = std::string(group_id);
    job.group_name = group->name;
    job.settings = config->assistant;
  }
  if (!mentions_assistant(text, job.settings.name)) return;
  if (!assistant_ready(job.settings, assistant_seams(app.state).cli_env.value_or(CliEnvironment::from_process()))) {
    return;
  }
  start_answer(app, std::move(job));
}

std::size_t answers_waiting(AppState& state) {
  auto& queue = state.module_state<AnswerQueueState>();
  std::lock_guard lock(queue.mu);
  return queue.waiting.size();
}

std::string answer_author(const storage::AssistantSettings& settings) {
  return fmt::format("{} ({})", settings.name, author_label(settings));
}

std::string answer_text(std::string_view answer) {
  // Trimmed before the cut, so leading blanks do not use up the character limit.
  std::string out = text::first_chars(text::trim_white_space(answer), kMaxAnswerChars);
  if (out.empty()) out = std::string(kEmptyAnswer);
  return out;
}

std::string build_chat_prompt(AppHandle app, std::string_view group_id, std::string_view group_name,
                              std::string_view assistant_name) {
  const std::vector<chat::ChatRecord> records = chat::chat_snapshot(app.state, group_id);
  // With 45 records the transcript starts at index 15, with 12 at 0. The comparison keeps the
  // unsigned subtraction from wrapping.
  const std::size_t first = records.size() > kTranscriptRecords ? records.size() - kTranscriptRecords : 0;
  std::string transcript;
  for (std::size_t i = first; i < records.size(); ++i) {
    const chat::ChatRecord& r = records[i];
    std::string line = r.text;
    // The trim matters for a file without text, where the joined line would begin with a space.
    if (r.file_name) line = std::string(text::trim_white_space(line + " [файл: " + *r.file_name + "]"));
    // A skipped record still counts towards the limit, so the transcript can have fewer lines.
    if (line.empty()) continue;
    if (!transcript.empty()) transcript += '\n';
    transcript += speaker_of(app, r) + ": " + line;
  }
  return fmt::format("Chat «{}», recent messages (oldest first):\n\n{}\n\nAnswer the last message addressed to @{}.",
                     group_name, transcript, assistant_name);
}

asio::awaitable<void> assistant_reply_task(AppHandle app, std::string group_id, std::string group_name,
                                           storage::AssistantSettings settings) {
  auto& log = log::get("assistant");
  // Built when the job's turn comes, so an answer that waited also sees messages that arrived in
  // between.
  std::string prompt = build_chat_prompt(app, group_id, group_name, settings.name);
  // Settings are passed as a copy because the name and label are needed again after the await.
  auto answer = co_await call_assistant_api(app, settings, std::move(prompt));
  if (!answer) {
    log.warn("assistant: {}", answer.error());
    // A failed answer is shown as a notice and not posted in the chat.
    emit_notice(app.shell, fmt::format("🤖 {}: {}", settings.name, answer.error()));
    co_return;
  }
  chat::ChatSendOptions options;
  options.author = answer_author(settings);
  auto posted = chat::send_chat_message(app, group_id, answer_text(*answer), std::nullopt, std::move(options));
  if (!posted) log.warn("assistant: cannot post: {}", posted.error());
}

}  // namespace qf::app::assistant
