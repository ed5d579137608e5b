/*
 * Turns named command arguments into calls on the chat module, and the results into command
 * replies. A handler reads its arguments, passes the app handle or its state on, and maps a
 * failure to an error reply carrying the callee's text. Files reach a chat as a raw body described
 * by headers, as local paths, as text data or from the clipboard. The path and text-data routes
 * run their work on the blocking pool, and the coroutine resumes with the result to build the
 * reply.
 */
#include "app/chat/chat_commands.h"

#include "app/chat/chat.h"
#include "app/runtime/blocking.h"
#include "core/text/unicode.h"

namespace qf::app::chat {

namespace {

// The value 0 to 15 of a hex digit in either case, so 'b' gives 1 + 10 = 11. Anything else gives
// -1, which the caller can tell from the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The stored record is dropped on success: the caller gets null and has to read the chat to see
// the new item.
commands::CommandOutcome reply_of(const TextResult<ChatRecord>& sent) {
  if (!sent) return commands::command_error(sent.error());
  return commands::reply_null();
}

commands::CommandOutcome reply_of(const TextResult<void>& done) {
  if (!done) return commands::command_error(done.error());
  return commands::reply_null();
}

}  // namespace

// Undoes percent-encoding in a header value; "%D0%9F" becomes the bytes D0 9F, one Cyrillic
// letter. An absent value, or a raw one holding anything but tab and printable ASCII, gives none,
// while an empty value gives an empty string. The range check looks at the raw text only, so an
// escape may still produce a control byte.
std::optional<std::string> decode_request_header(std::optional<std::string_view> raw_value) {
  if (!raw_value) return std::nullopt;
  const std::string_view value = *raw_value;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Needs the sign and two more characters: in "100%" only one is left at the sign, so it is
    // copied as it stands, as is a "%" before non-hex characters. The subtraction cannot wrap,
    // since i is below the size.
    if (value[i] == '%' && value.size() - i >= 3) {
      const int hi = hex_value(value[i + 1]);
      const int lo = hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own increment this steps over all three characters of the escape.
        i += 2;
        continue;
      }
    }
    bytes.push_back(value[i]);
  }
  // Repaired only once all bytes are joined, because one character may span several escapes.
  return text::to_valid_utf8(bytes);
}

std::optional<std::string> request_header(const commands::Args& args, std::string_view name) {
  return decode_request_header(args.header(name));
}

commands::CommandOutcome send_chat_text_command(commands::CommandEnv& env, const commands::Args& args) {
  return reply_of(send_chat_message(*env.app, args.text("groupId"), args.text("text"), std::nullopt, {}));
}

// The body holds only the file's bytes, so the group, name and caption travel in headers. A
// missing or refused group header fails the command, but a name falls back to "file" and a caption
// to empty.
commands::CommandOutcome send_chat_file_command(commands::CommandEnv& env, const commands::Args& args) {
  if (!args.raw()) return commands::command_error(std::string(kNoFileData));
  auto group_id = request_header(args, "x-group-id");
  if (!group_id) return commands::command_error(std::string(kNoGroup));
  const std::string name = request_header(args, "x-file-name").value_or("file");
  const std::string caption(text::trim_white_space(request_header(args, "x-caption").value_or("")));
  ChatAttachment attachment{name, crypto::Bytes(args.body().begin(), args.body().end())};
  return reply_of(send_chat_message(*env.app, *group_id, caption, std::move(attachment), {}));
}

commands::CommandOutcome get_chat_command(commands::CommandEnv& env, const commands::Args& args) {
  return commands::reply_json(serialize_chat_records(chat_view(env.app->state, args.text("groupId"))));
}

// A reaction travels the same road as a message: its text is the emoji, cut to kMaxEmojiChars, and
// react_to names the item it answers.
commands::CommandOutcome react_chat_command(commands::CommandEnv& env, const commands::Args& args) {
  ChatSendOptions options;
  options.react_to = args.text("id");
  return reply_of(send_chat_message(*env.app, args.text("groupId"), text::first_chars(args.text("emoji"), kMaxEmojiChars),
                                    std::nullopt, std::move(options)));
}

commands::CommandOutcome mark_chat_read_command(commands::CommandEnv& env, const commands::Args& args) {
  chat::mark_chat_read(*env.app, args.text("groupId"));
  return commands::reply_null();
}

commands::CommandOutcome chat_image_command(commands::CommandEnv& env, const commands::Args& args) {
  auto url = chat_image_url(env.app->state, args.text("groupId"), args.text("id"));
  if (!url) return commands::command_error(std::move(url.error()));
  return commands::reply_text(*url);
}

// The arguments are taken by value so that they live in the coroutine's frame across the wait; env
// is a reference and must outlive it.
asio::awaitable<commands::CommandOutcome> copy_chat_item_command(commands::CommandEnv& env, commands::Args args) {
  auto done = co_await chat::copy_chat_item(*env.app, args.text("groupId"), args.text("id"));
  if (!done) co_return commands::command_error(std::move(done.error()));
  co_return commands::reply_text("");
}

commands::CommandOutcome open_chat_file_command(commands::CommandEnv& env, const commands::Args& args) {
  return reply_of(chat::open_chat_file(env.app->state, env.app->shell, args.text("groupId"), args.text("id"),
                                       args.flag("reveal")));
}

asio::awaitable<commands::CommandOutcome> send_chat_paths_command(commands::CommandEnv& env, commands::Args args) {
  // The paths name local files; only the main window picks them.
  if (!commands::from_main_window(args)) co_return commands::command_error(std::string(commands::kMainWindowOnly));
  // Reading the files and decoding a picture's preview block: on the
  // blocking pool, never on a network thread.
  auto job = [app = *env.app, group_id = args.text("groupId"), paths = args.texts("paths"),
              caption = args.opt_text("caption")] { return send_paths_to_chat(app, group_id, paths, caption); };
  // The job owns copies of the app handle and the arguments, as it runs on another thread.
  co_return reply_of(co_await on_blocking_pool(env.app->runtime, std::move(job)));
}

// The data is handed over still as text, so the work on a large file is done in the pool job.
asio::awaitable<commands::CommandOutcome> send_chat_file_b64_command(commands::CommandEnv& env, commands::Args args) {
  auto job = [app = *env.app, group_id = args.text("groupId"), name = args.text("name"), data = args.text("data"),
              caption = args.opt_text("caption")] { return send_file_b64_to_chat(app, group_id, name, data, caption); };
  co_return reply_of(co_await on_blocking_pool(env.app->runtime, std::move(job)));
}

asio::awaitable<commands::CommandOutcome> send_chat_clipboard_command(commands::CommandEnv& env, commands::Args args) {
  co_return reply_of(co_await send_clipboard_to_chat(*env.app, args.text("groupId")));
}

// Replies with a JSON array of the paths, in the order given; no paths make "[]".
asio::awaitable<commands::CommandOutcome> paste_files_command(commands::CommandEnv& env, commands::Args args) {
  auto paths = co_await paste_clipboard_files(*env.app, args.flag("images"));
  if (!paths) co_return commands::command_error(std::move(paths.error()));
  std::string out = "[";
  for (std::size_t i = 0; i < paths->size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, (*paths)[i]);
  }
  out += ']';
  co_return commands::reply_json(std::move(out));
}

}  // namespace qf::app::chat
