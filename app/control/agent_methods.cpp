// send and receive: the agent channel between devices.
#include "app/agents/agents.h"
#include "app/control/methods.h"
#include "app/runtime/blocking.h"

namespace qf::app::control {

namespace {

// Names keep the order of the vector, and an empty vector gives an empty array, so the reply of
// send_method has all its lists even when nobody is in one.
json::Value string_array(const std::vector<std::string>& texts) {
  json::Value a = json::Value::array();
  for (const auto& t : texts) a.push(json::Value::string(t));
  return a;
}

}  // namespace

// Sends text, a file or both. The file is read whole into the message before send_agent_message is
// called, so a file that can't be read ends the call with nothing sent.
asio::awaitable<ControlOutcome> send_method(AppHandle app, const json::Value* params) {
  agents::OutgoingAgentMessage message;
  message.channel = control_param_str(params, "channel").value_or(std::string(kDefaultAgentChannel));
  message.text = control_param_str(params, "text").value_or("");
  message.device = control_param_str(params, "device");
  const auto file_path = control_param_str(params, "file_path");
  // An empty text is fine beside a file. The check comes first, so a request with neither costs no
  // disk work.
  if (message.text.empty() && !file_path) co_return control_failure(std::string(agents::kNeedTextOrFile));
  if (file_path) {
    // The job owns its copy of the path and shares nothing with this coroutine while it runs on
    // another thread.
    auto job = [path = *file_path]() { return read_agent_file(path); };
    auto read = co_await blocking_job_result(app.runtime, std::move(job));
    if (!read) co_return control_failure(read.error());
    // Two layers of failure: the outer result tells whether the job itself ran, the inner one
    // carries the error text of read_agent_file.
    if (!*read) co_return control_failure(read->error());
    message.file = agents::OutgoingFile{*file_path, std::move((*read)->name), std::move((*read)->bytes)};
  }
  auto sent = co_await agents::send_agent_message(app, std::move(message));
  if (!sent) co_return control_failure(sent.error());
  json::Value result = json::Value::object();
  result.add("delivered", string_array(sent->delivered));
  result.add("failed", string_array(sent->failed));
  result.add("id", json::Value::string(sent->id));
  result.add("queued", string_array(sent->queued));
  co_return result;
}

asio::awaitable<ControlOutcome> receive_method(AppHandle app, const json::Value* params) {
  std::string channel = control_param_str(params, "channel").value_or(std::string(kDefaultAgentChannel));
  const std::uint64_t after = control_param_cursor(params);
  const std::uint64_t wait = control_param_count(params, kReceiveWaitSeconds);
  auto items = co_await agents::wait_agent_inbox(agents::agent_inbox(app.state), std::move(channel), after,
                                                 std::chrono::seconds(wait));
  json::Value messages = json::Value::array();
  for (const auto& item : items) messages.push(agents::agent_item_json(item));
  json::Value result = json::Value::object();
  // With no items the caller gets its own cursor back and can ask again from the same place. With
  // after = 7 and items 8 and 11 it gets 11.
  result.add("cursor", json::Value::u64(items.empty() ? after : items.back().seq));
  result.add("messages", std::move(messages));
  co_return result;
}

}  // namespace qf::app::control
