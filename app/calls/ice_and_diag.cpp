/*
 * Fetches TURN credentials from the relay as a JSON list of ICE servers, and keeps the call
 * diagnostics file. call_ice_servers sends the request and ice_servers_from_reply judges the
 * answer; a failure ends as a logged reason and an empty list. append_call_diag rotates the file
 * by size before adding a line.
 */
#include <filesystem>
#include <fstream>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "app/calls/calls.h"
#include "app/relay/relay.h"
#include "app/transport/transport.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::calls {

Result<std::string, std::string> ice_servers_from_reply(const Result<proto::Frame, std::string>& reply) {
  if (!reply) return Unexpected{reply.error()};
  const auto* creds = std::get_if<msg::RelayTurnCreds>(&reply->message);
  // A reply of another message type is reported as if the relay had not answered.
  if (creds == nullptr) return Unexpected{std::string(transport::kRelaySilent)};
  if (creds->error) return Unexpected{*creds->error};
  // No urls is a success with no servers, so the caller logs nothing.
  if (creds->urls.empty()) return std::string("[]");
  json::Value urls = json::Value::array();
  for (const auto& url : creds->urls) urls.push(json::Value::string(url));
  json::Value server = json::Value::object();
  server.add("urls", std::move(urls));
  // The reply reads an absent text as empty: either way there is none.
  if (!creds->username.empty()) server.add("username", json::Value::string(creds->username));
  if (!creds->credential.empty()) server.add("credential", json::Value::string(creds->credential));
  json::Value list = json::Value::array();
  list.push(std::move(server));
  return json::to_compact(list);
}

asio::awaitable<std::string> call_ice_servers(AppHandle app) {
  auto reply = co_await relay::ask_relay(
      app.state, [](const std::string& id) { return msg::RelayTurn{id}; }, app.options.timings.call_ice_limit);
  auto servers = ice_servers_from_reply(reply);
  if (servers) co_return std::move(*servers);
  // Only the reason: the credential never reaches the log.
  log::get("calls").info("no TURN credentials: {}", servers.error());
  co_return std::string("[]");
}

std::string call_diag_line(UnixMillis now, std::string_view text) {
  // Wraps at 24 hours, so the line carries no date: 3,661,005 ms gives 01:01:01.005Z.
  return fmt::format("{:02}:{:02}:{:02}.{:03}Z {}\n", (now / 3'600'000) % 24, (now / 60'000) % 60,
                     (now / 1'000) % 60, now % 1'000, text);
}

void append_call_diag(AppState& state, std::string_view text) {
  const std::filesystem::path path = state.data_dir / kDiagFile;
  std::error_code ec;
  // A missing file sets ec, which skips the rotation; the append below then creates it.
  const auto size = std::filesystem::file_size(path, ec);
  // A failed rename leaves the large file; the next line tries again.
  if (!ec && size > kDiagRotateBytes) std::filesystem::rename(path, state.data_dir / kDiagOldFile, ec);
  const std::string cut = text::first_chars(text, kDiagMaxChars);
  log::get("").info("call: {}", cut);
  // Append mode: two lines written at once never overwrite each other.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  // The line has already gone to the log, so a file that cannot be opened loses only its own copy.
  if (!out) return;
  out << call_diag_line(state.clock(), cut);
}

}  // namespace qf::app::calls
