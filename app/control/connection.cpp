// One control connection: request lines in, reply lines out, strictly one
// after another.
#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "app/control/control.h"
#include "app/state/look_until.h"
#include "core/async/deadline.h"
#include "core/protocol/grow_buffer.h"
#include "core/text/unicode.h"

namespace qf::app::control {

namespace {

// The most a line's buffer holds: the longest line and its LF.
constexpr std::size_t kMaxLineBuffer = kMaxControlLineBytes + 1;
static_assert(kControlLineFreeBytes + kLongControlLineShare == kMaxLineBuffer);

// A waiter on the budget looks again after this long even unwoken; every
// give-back wakes it, so this only bounds what a lost wake-up could cost.
constexpr std::chrono::minutes kBudgetLookAgain{1};

// The type a request is described by in its faults.
constexpr std::string_view kRequestType = "struct Request";
constexpr std::string_view kTextType = "a string";

// Collects bytes from the stream and hands out one line at a time, as a
// view into its buffer that stays valid until the next line is asked for
// (or drop_line). The start of each line is judged before the rest of it is
// read: until the first bytes tell whether the line starts like an HTTP
// request, reads take only as many bytes as could still be needed for that,
// so a page's request is refused with nothing of its headers or body in
// memory. Until the connection is trusted, the buffer grows past
// kControlLineFreeBytes only once its share of the budget is taken, and
// the share goes back when the next line is asked for: after the line's
// reply has been written, not when its bytes are let go.
class LineReader {
 public:
  LineReader(proto::ByteStream& stream, ControlLineBudget& budget) : stream_(stream), budget_(budget) {}
  ~LineReader() { budget_.give_back(granted_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  enum class Status { kLine, kEnd, kHttp, kFailed };

  // The connection has sent the right token: its lines take nothing from
  // the budget any more.
  void trust() {
    trusted_ = true;
    budget_.give_back(std::exchange(granted_, 0));
  }

  // Lets go of the bytes of the line handed out last (next() does it too),
  // so that they are not held while a method runs or a reply is written.
  // Its share of the budget stays taken until next(): a client that never
  // reads its replies holds the share as long as it holds its place.
  void drop_line() {
    if (line_end_ == 0) return;
    if (buffer_.capacity() <= kControlLineFreeBytes) {
      buffer_.drop_front(line_end_);
    } else {
      // A long line: its memory goes back now. What came after it in the
      // same read is less than a read buffer.
      const std::size_t rest = buffer_.size() - line_end_;
      proto::GrowBuffer kept;
      if (rest > 0) {
        const std::span<std::uint8_t> room = kept.room(rest, kControlLineFreeBytes);
        assert(room.size() == rest);
        std::memcpy(room.data(), buffer_.data() + line_end_, rest);
        kept.commit(rest);
      }
      buffer_ = std::move(kept);
    }
    line_end_ = 0;
  }

  // The next line without its LF (and one CR before it); at the end of the
  // stream the pending bytes form the last line as they are.
  asio::awaitable<Status> next(std::string_view& line, std::string& failure) {
    drop_line();
    budget_.give_back(std::exchange(granted_, 0));
    for (;;) {
      // The buffer always begins with the line to come.
      const std::string_view pending = buffer_.text();
      if (!start_told_) {
        const LineStart start = control_line_start(pending);
        if (start == LineStart::kHttp) co_return Status::kHttp;
        start_told_ = start == LineStart::kOther || eof_ || pending.size() >= kControlLineProbeBytes;
      }
      const auto lf = pending.find('\n', scanned_);
      if (lf != std::string_view::npos) {
        std::size_t end = lf;
        if (end > 0 && pending[end - 1] == '\r') --end;
        line = pending.substr(0, end);
        line_end_ = lf + 1;
        next_line();
        co_return Status::kLine;
      }
      scanned_ = pending.size();
      if (pending.size() > kMaxControlLineBytes) {
        failure = "request line longer than " + std::to_string(kMaxControlLineBytes) + " bytes";
        co_return Status::kFailed;
      }
      if (eof_) {
        if (pending.empty()) co_return Status::kEnd;
        line = pending;
        line_end_ = pending.size();
        next_line();
        co_return Status::kLine;
      }
      if (buffer_.size() == allowed()) {
        // Only an untrusted line without its share gets here: a full
        // buffer of the longest line is refused above.
        const bool taken = co_await budget_.take(kLongControlLineShare);
        if (!taken) {
          failure = "cancelled";
          co_return Status::kFailed;
        }
        granted_ = kLongControlLineShare;
      }
      const std::size_t want = start_told_ ? kControlReadBuffer : kControlLineProbeBytes - pending.size();
      const std::span<std::uint8_t> room = buffer_.room(want, allowed());
      auto read = co_await stream_.read_some(room);
      if (!read) {
        if (read.error().kind == proto::IoError::Kind::kInterrupted) continue;
        failure = read.error().text;
        co_return Status::kFailed;
      }
      if (*read == 0) eof_ = true;
      buffer_.commit(*read);
    }
  }

 private:
  void next_line() {
    scanned_ = 0;
    start_told_ = false;
  }

  // The capacity the buffer may have now.
  std::size_t allowed() const { return kControlLineFreeBytes + (trusted_ ? kLongControlLineShare : granted_); }

  proto::ByteStream& stream_;
  ControlLineBudget& budget_;
  proto::GrowBuffer buffer_;
  std::size_t line_end_ = 0;  // the bytes of the line handed out, its LF included; 0: none
  std::size_t scanned_ = 0;   // bytes of the buffer known to hold no LF
  std::size_t granted_ = 0;   // taken from the budget: none or a share
  bool start_told_ = false;   // the start of the line in the buffer was judged
  bool eof_ = false;
  bool trusted_ = false;
};

Unexpected<std::string> syntax_fault(const json::DecodeError& e) { return {e.display()}; }

// The raw bytes of a string's start that hold one character more than an
// excerpt quotes, however it is written: a character takes at most 12
// (a pair of \u escapes), and the opening quote comes first.
constexpr std::size_t kExcerptSourceBytes = 1 + 12 * (kMaxFaultExcerptChars + 1);

// The start of the JSON string `literal` (its quotes included, checked
// whole already), decoded: all of it when it is short, else at least one
// character more than an excerpt quotes, so that control_fault_excerpt
// cuts it as it would cut the whole. Only that start is decoded: a string
// that is the whole of a 64 MiB line costs no copy of itself.
std::string decoded_start(std::string_view literal) {
  std::string piece(literal.substr(0, std::min(literal.size() - 1, kExcerptSourceBytes)));
  // The cut may fall inside an escape or a character: the piece is
  // shortened until it reads as a whole string. A dozen bytes at most go
  // (the longest escape), and the quote alone always reads.
  for (;;) {
    piece += '"';
    json::Reader r(piece);
    auto text = r.read_string();
    if (text) return std::move(*text);
    piece.resize(piece.size() - 2);
  }
}

// The value at the reader, which a text was expected for: into `out` when it
// is one, else the fault's text into `fault`. A container is only checked:
// its kind is all the text names of it.
Result<void, json::DecodeError> read_text_member(json::Reader& r, std::string& out, std::optional<std::string>& fault) {
  const int c = r.peek();
  if (c == '"') {
    auto text = r.read_string();
    if (!text) return Unexpected<json::DecodeError>{text.error()};
    out = std::move(*text);
    return {};
  }
  if (c == '[' || c == '{') {
    auto skipped = r.skip_value();
    if (!skipped) return skipped;
    fault = json::invalid_type(c == '[' ? json::Value::array() : json::Value::object(), kTextType);
    return {};
  }
  auto v = r.read_value();
  if (!v) return Unexpected<json::DecodeError>{v.error()};
  fault = json::invalid_type(*v, kTextType);
  return {};
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

LineStart control_line_start(std::string_view start) {
  constexpr std::string_view kHost = "Host:";
  if (text::equal_ascii_folded(start.substr(0, kHost.size()), kHost)) return LineStart::kHttp;
  std::size_t letters = 0;
  while (letters < start.size() && is_ascii_letter(start[letters])) {
    if (++letters > kMaxHttpMethodLetters) return LineStart::kOther;
  }
  if (letters == start.size()) return LineStart::kUndecided;
  if (letters == 0 || start[letters] != ' ') return LineStart::kOther;
  if (letters + 1 == start.size()) return LineStart::kUndecided;
  return start[letters + 1] == '/' ? LineStart::kHttp : LineStart::kOther;
}

// The faults, and their order, are those of the whole line read as a tree
// and then as a record of the fields token, method and params: a fault of
// the text anywhere in the line comes before any fault of meaning; of
// those, the first in document order (a field given twice, a token or
// method that is no text) comes before the fields found missing, in that
// order. Only what a fault or the request needs is built: the token and the
// method, a scalar at fault, and a value that is not an object at all (a
// container's kind is all its fault names of it).
Result<ControlRequestText, std::string> read_control_request(std::string_view line) {
  json::Reader r(line);
  const int first = r.peek();
  if (first != '{') {
    json::Value found = json::Value::array();
    if (first == '[') {
      auto skipped = r.skip_value();
      if (!skipped) return syntax_fault(skipped.error());
    } else if (first == '"') {
      // Checked whole, decoded only as far as its fault quotes it.
      const std::size_t begin = r.offset();
      auto skipped = r.skip_value();
      if (!skipped) return syntax_fault(skipped.error());
      found = json::Value::string(control_fault_excerpt(decoded_start(line.substr(begin, r.offset() - begin))));
    } else {
      auto v = r.read_value();
      if (!v) return syntax_fault(v.error());
      found = std::move(*v);
    }
    auto end = r.finish();
    if (!end) return syntax_fault(end.error());
    return Unexpected<std::string>{json::invalid_type(found, kRequestType)};
  }
  auto opened = r.begin_object();
  if (!opened) return syntax_fault(opened.error());
  ControlRequestText out;
  bool has_token = false;
  bool has_method = false;
  bool has_params = false;
  // The first fault of meaning; the rest of the line is still checked,
  // since a fault of its text would come first.
  std::optional<std::string> fault;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return syntax_fault(more.error());
    if (!*more) break;
    auto colon = r.read_colon();
    if (!colon) return syntax_fault(colon.error());
    bool* seen = key == "token" ? &has_token : key == "method" ? &has_method : key == "params" ? &has_params : nullptr;
    if (seen != nullptr && !fault && *seen) fault = json::duplicate_field(key);
    if (seen == nullptr || fault) {
      auto skipped = r.skip_value();
      if (!skipped) return syntax_fault(skipped.error());
      continue;
    }
    *seen = true;
    if (seen == &has_params) {
      r.peek();
      const std::size_t begin = r.offset();
      auto skipped = r.skip_value();
      if (!skipped) return syntax_fault(skipped.error());
      const std::string_view text = line.substr(begin, r.offset() - begin);
      out.params = text == "null" ? std::string_view() : text;
    } else {
      auto read = read_text_member(r, seen == &has_token ? out.token : out.method, fault);
      if (!read) return syntax_fault(read.error());
    }
  }
  auto end = r.finish();
  if (!end) return syntax_fault(end.error());
  if (fault) return Unexpected<std::string>{std::move(*fault)};
  if (!has_token) return Unexpected<std::string>{json::missing_field("token")};
  if (!has_method) return Unexpected<std::string>{json::missing_field("method")};
  return out;
}

std::string control_fault_excerpt(std::string_view text) {
  std::string excerpt = text::first_chars(text, kMaxFaultExcerptChars);
  if (excerpt.size() < text.size()) excerpt += "\u2026";
  return excerpt;
}

std::optional<json::Value> control_request_params(const ControlRequestText& request) {
  if (request.params.empty()) return std::nullopt;
  // Checked whole when the line was read: it parses.
  auto params = json::parse(request.params);
  assert(params.has_value());
  if (!params) return std::nullopt;
  return std::move(*params);
}

Result<ControlRequest, std::string> parse_control_request(std::string_view line) {
  auto read = read_control_request(line);
  if (!read) return Unexpected<std::string>{std::move(read.error())};
  return ControlRequest{std::move(read->token), std::move(read->method), control_request_params(*read)};
}

bool ControlLineBudget::try_take(std::size_t n) {
  std::lock_guard lock(mu_);
  if (total_ - held_ < n) return false;
  held_ += n;
  most_held_ = std::max(most_held_, held_);
  return true;
}

asio::awaitable<bool> ControlLineBudget::take(std::size_t n) {
  assert(n <= total_);
  auto look = [this, n] { return try_take(n); };
  auto found = [](bool taken) { return taken; };
  for (;;) {
    const bool taken = co_await look_until_found(freed_, kBudgetLookAgain, look, found);
    if (taken) co_return true;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

void ControlLineBudget::give_back(std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    assert(n <= held_);
    held_ -= n;
  }
  freed_.wake_all();
}

std::size_t ControlLineBudget::held() {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ControlLineBudget::most_held() {
  std::lock_guard lock(mu_);
  return most_held_;
}

std::string control_reply_line(const ControlOutcome& outcome) {
  json::Value reply = json::Value::object();
  if (outcome) {
    reply.add("ok", json::Value::boolean(true));
    reply.add("result", *outcome);
  } else {
    reply.add("ok", json::Value::boolean(false));
    reply.add("error", json::Value::string(outcome.error()));
  }
  std::string line = json::to_compact_sorted(reply);
  line += '\n';
  return line;
}

bool control_token_matches(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  if (token.empty()) return true;
  return sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

asio::awaitable<Result<void, ControlConnectionEnd>> serve_control_connection(proto::ByteStream& stream,
                                                                             std::string token,
                                                                             ControlDispatcher dispatch,
                                                                             std::chrono::milliseconds stranger_limit,
                                                                             ControlLineBudget& budget) {
  using Kind = ControlConnectionEnd::Kind;
  using Clock = std::chrono::steady_clock;
  auto ended = [](Kind kind, std::string text) { return Unexpected<ControlConnectionEnd>{{kind, std::move(text)}}; };
  const std::string limit_text = std::to_string(stranger_limit.count()) + " ms";
  // One deadline for all the time before the token: a limit per line would
  // let a program without it keep its place for good by sending a line now
  // and then.
  const Clock::time_point stranger_end = Clock::now() + stranger_limit;
  LineReader reader(stream, budget);
  std::string_view line;
  std::string failure;
  // A request has carried the right token: from then on the client may wait
  // for its methods, which may take minutes, and its lines are its own.
  bool trusted = false;
  for (;;) {
    // A cancellation that arrived while no operation was pending (a reply
    // had just been written) is not seen by the next read: look first.
    const auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return ended(Kind::kFailed, "cancelled");
    LineReader::Status status = LineReader::Status::kEnd;
    if (!trusted) {
      const Clock::duration left = stranger_end - Clock::now();
      if (left <= Clock::duration::zero()) co_return ended(Kind::kLate, "no token within " + limit_text);
      auto read = co_await async::with_deadline(reader.next(line, failure), left);
      if (!read) co_return ended(Kind::kLate, "no token within " + limit_text + " (a line unfinished)");
      status = *read;
    } else {
      status = co_await reader.next(line, failure);
    }
    if (status == LineReader::Status::kEnd) co_return Result<void, ControlConnectionEnd>();
    if (status == LineReader::Status::kHttp) co_return ended(Kind::kHttp, "a line starts like an HTTP request");
    if (status == LineReader::Status::kFailed) co_return ended(Kind::kFailed, failure);
    if (!json::is_valid_utf8(line)) co_return ended(Kind::kFailed, "stream did not contain valid UTF-8");

    std::string reply;
    auto request = read_control_request(line);
    if (!request) {
      reply = control_reply_line(control_failure("bad request: " + request.error()));
    } else if (!control_token_matches(request->token, token)) {
      reply = control_reply_line(control_failure("bad token"));
    } else {
      trusted = true;
      reader.trust();
      const std::optional<json::Value> params = control_request_params(*request);
      // The method may run for minutes: the line is not kept meanwhile.
      reader.drop_line();
      const json::Value* given = params ? &*params : nullptr;
      const ControlOutcome outcome = co_await dispatch(request->method, given);
      reply = control_reply_line(outcome);
    }
    reader.drop_line();

    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    if (!trusted) {
      // A client that never reads its replies would otherwise keep its
      // place with a write that never ends.
      const Clock::duration left = stranger_end - Clock::now();
      if (left <= Clock::duration::zero()) co_return ended(Kind::kLate, "no token within " + limit_text);
      auto written = co_await async::with_deadline(proto::write_all(stream, bytes), left);
      if (!written) co_return ended(Kind::kLate, "no token within " + limit_text + " (a reply not taken)");
      if (!*written) co_return ended(Kind::kFailed, written->error().text);
    } else {
      auto written = co_await proto::write_all(stream, bytes);
      if (!written) co_return ended(Kind::kFailed, written.error().text);
    }
  }
}

}  // namespace qf::app::control
