/*
 * Builds JSON payloads and emits them to two windows: a pet event as an object with its text cut
 * to a limit, a notice as a bare string at full length. Text is made valid UTF-8 on the way, so
 * malformed input cannot spoil the payload.
 */
#include "app/lib/notices.h"

#include <algorithm>

#include "core/json/json.h"
#include "core/text/unicode.h"

namespace qf::app {

std::string cut_to_chars(std::string_view text, std::size_t limit) {
  std::string out;
  // A UTF-8 character takes at most four bytes: 10 bytes with limit 2 reserve 8.
  out.reserve(std::min(text.size(), limit * 4));
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < limit; ++count) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = text::decode_utf8(text, i, cp, bad);
    // Malformed bytes become one replacement character, which counts towards the limit: "a", a
    // stray 0xFF and "b" with limit 2 keep "a" and the replacement.
    if (n == 0) {
      text::append_utf8(out, text::kReplacementCharacter);
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

PetEvent make_pet_event(std::string_view kind, std::string_view name, std::string_view text) {
  const std::size_t limit = kind == "notice" ? kPetNoticeTextLimit : kPetTextLimit;
  // Name and kind come from our own callers and pass unchanged, but the
  // payload must stay valid JSON text for the page.
  return PetEvent{text::to_valid_utf8(kind), text::to_valid_utf8(name), cut_to_chars(text, limit)};
}

std::string serialize_pet_event(const PetEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("kind");
  w.string(event.kind);
  w.key("name");
  w.string(event.name);
  w.key("text");
  w.string(event.text);
  w.end_object();
  return out;
}

void emit_pet_event(Shell& shell, std::string_view kind, std::string_view name, std::string_view text) {
  shell.emit_to(kPetWindow, "pet-event", serialize_pet_event(make_pet_event(kind, name, text)));
}

void emit_notice(Shell& shell, std::string text) {
  std::string payload;
  json::append_string(payload, text::to_valid_utf8(text));
  shell.emit_to(kMainWindow, "notice", std::move(payload));
}

}  // namespace qf::app
