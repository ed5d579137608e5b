// Sending one agent message: the own copy, the targets, the deliveries.
#include <memory>
#include <utility>

#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/agents/agents.h"
#include "app/groups/groups.h"
#include "core/async/run_all.h"
#include "core/crypto/encoding.h"
#include "core/crypto/sha256.h"
#include "core/protocol/frame.h"
#include "core/text/unicode.h"

namespace qf::app::agents {

namespace {

using Outcome = TextResult<groups::Reached>;

// Starting value for each slot in deliver_all, so a slot holds an error until its own delivery has
// written a result.
Outcome not_sent() { return Unexpected{std::string("cancelled")}; }

// One delivery, its outcome in an optional: a spawned task's result must
// have a default.
asio::awaitable<std::optional<Outcome>> deliver_one(AppHandle app, groups::SendTarget target,
                                                     groups::InnerFrame frame) {
  co_return co_await groups::sealed_delivery(app, std::move(target), std::move(frame));
}

// Delivers the shared frame to every target: all at once, or one after
// another for a large payload. Outcomes come back in target order.
asio::awaitable<std::vector<Outcome>> deliver_all(AppHandle app, std::vector<groups::SendTarget> targets,
                                                  groups::InnerFrame frame, bool one_by_one) {
  // One slot per target, sized before the targets are moved out. Index i keeps meaning the same
  // target here and in the caller's list of names.
  std::vector<Outcome> outcomes(targets.size(), not_sent());
  if (one_by_one) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // Awaiting inside the loop keeps a single delivery in flight. The target is used once and
      // moved; the frame is passed as a copy because the next pass needs it again.
      outcomes[i] = co_await groups::sealed_delivery(app, std::move(targets[i]), frame);
    }
    co_return outcomes;
  }
  std::vector<asio::awaitable<std::optional<Outcome>>> sends;
  // deliver_one takes its arguments by value, so each coroutine owns its target and frame handle
  // while the tasks run side by side.
  for (auto& target : targets) sends.push_back(deliver_one(app, std::move(target), frame));
  auto results = co_await async::run_all(app.runtime.executor(), std::move(sends));
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Two wrappers are peeled off before the Outcome: the one from run_all and the optional from
    // deliver_one. If either is empty the target gets "internal error"; an ordinary delivery
    // failure stays inside the Outcome and keeps its own text.
    outcomes[i] = results[i] && *results[i] ? std::move(**results[i]) : Unexpected{std::string("internal error")};
  }
  co_return outcomes;
}

}  // namespace

std::string device_not_found_error(std::string_view device) {
  return fmt::format("устройство «{}» не найдено в ваших группах — см. marlicot_status", device);
}

asio::awaitable<TextResult<AgentSendReport>> send_agent_message(AppHandle app, OutgoingAgentMessage message) {
  AppState& state = app.state;
  if (message.text.empty() && !message.file) co_return Unexpected{std::string(kNeedTextOrFile)};
  // Counted in bytes, not characters, and only for the text. A text of exactly the limit passes.
  if (message.text.size() > kMaxAgentTextBytes) co_return Unexpected{std::string(kAgentTextTooLong)};

  AgentSendReport report;
  report.id = crypto::new_uuid_v4();
  // Should the message ever come back, this device drops it.
  check_seen_id(state, report.id);
  // Read once, so the own copy and the sent meta carry the same time.
  const std::uint64_t now = state.clock();

  AgentInboxItem own;
  own.id = report.id;
  own.channel = message.channel;
  own.text = message.text;
  own.from_device = state.me.name;
  own.created_at = now;
  if (message.file) {
    own.file_path = message.file->path;
    own.file_name = message.file->name;
    // The size has to be taken here, because the file's bytes are emptied further down.
    own.file_size = message.file->bytes.size();
  }
  push_agent_inbox(agent_inbox(state), std::move(own));

  msg::AgentMeta meta;
  meta.id = report.id;
  meta.channel = message.channel;
  meta.created_at = now;
  // Marks where the text ends inside the joined payload: with 5 bytes of text and a 100-byte file
  // the payload has 105 bytes, and the file starts at offset 5.
  meta.text_len = message.text.size();
  crypto::Bytes payload(message.text.begin(), message.text.end());
  if (message.file) {
    meta.file_name = message.file->name;
    payload.insert(payload.end(), message.file->bytes.begin(), message.file->bytes.end());
    crypto::Bytes().swap(message.file->bytes);  // one copy in memory, not two
  }
  // Covers text and file together, and must be computed before the payload is moved into the
  // frame.
  meta.sha256 = crypto::sha256_hex(payload);

  auto targets = groups::collect_agent_targets(state);
  if (message.device) {
    const std::string& wanted = *message.device;
    std::erase_if(targets, [&](const groups::SendTarget& t) {
      return t.device_id != wanted && !text::equal_ascii_folded(t.name, wanted);
    });
    // Naming this device itself is no error: the own copy is already in the inbox, and the empty
    // report is returned below.
    if (targets.empty() && !text::equal_ascii_folded(state.me.name, wanted)) {
      co_return Unexpected{device_not_found_error(wanted)};
    }
  }
  if (targets.empty()) co_return report;

  // Decided before the next statement moves the payload away.
  const bool one_by_one = payload.size() > kSequentialSendBytes;
  auto frame =
      std::make_shared<const proto::Frame>(proto::Frame{msg::Agent{state.me, std::move(meta)}, std::move(payload)});
  std::vector<std::string> names;
  names.reserve(targets.size());
  // Names are copied out first, since deliver_all takes the targets over and the report still
  // needs them.
  for (const auto& t : targets) names.push_back(t.name);
  auto outcomes = co_await deliver_all(app, std::move(targets), std::move(frame), one_by_one);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (outcomes[i] && *outcomes[i] == groups::Reached::kQueued) {
      report.queued.push_back(names[i]);
    } else if (outcomes[i]) {
      report.delivered.push_back(names[i]);
    } else {
      report.failed.push_back(fmt::format("{}: {}", names[i], outcomes[i].error()));
    }
  }
  co_return report;
}

}  // namespace qf::app::agents
