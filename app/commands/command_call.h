// One call of a named interface command, as the shell hands it to the
// command dispatcher, and the way its single answer travels back.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qf::app {

struct CommandCall {
  std::string name;
  // The argument record as JSON text ("{}" when the page sent none). Unused
  // when `raw` is set.
  std::string args_json = "{}";
  // Raw-body form: the bytes of the body and the request headers, for
  // commands that take a file's bytes without an argument record.
  bool raw = false;
  std::string body;
  // When set, makes the body's bytes instead of `body`, called where the
  // command runs: the shell hands over the page's upload still encoded, so
  // a file of up to 100 MiB is not decoded on the window's thread for a
  // command that runs elsewhere.
  std::function<std::string()> decode_body;
  // The body's bytes, whichever form the caller handed over; call once.
  std::string take_body() { return decode_body ? decode_body() : std::move(body); }
  std::vector<std::pair<std::string, std::string>> headers;
  // Who calls: the window's label and whether its page is one of ours.
  std::string window_label;
  bool local_page = false;
};

// Settles a call exactly once. On success `json` is the compact JSON result
// ("null" when there is none); on failure it is the error as a JSON string.
using CommandReply = std::function<void(bool ok, std::string json)>;

// Dispatches a call. Answers false, without calling `reply`, when no command
// of that name exists; then the shell answers with its own refusal.
using CommandHandler = std::function<bool(CommandCall call, CommandReply reply)>;

}  // namespace qf::app
