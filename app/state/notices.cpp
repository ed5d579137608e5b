#include "app/state/notices.h"

#include "core/json/json.h"
#include "core/text/unicode.h"

namespace qf::app {

PetEvent make_pet_event(std::string_view kind, std::string_view name, std::string_view text) {
  const std::size_t limit = kind == "notice" ? kPetNoticeTextLimit : kPetTextLimit;
  // The kind comes from our own callers and passes unchanged, but the
  // payload must stay valid JSON text for the page. The name is often one
  // another device chose: no control in it may turn the bubble around.
  return PetEvent{text::to_valid_utf8(kind), text::clean_name(name), text::first_chars(text, limit)};
}

std::string serialize_pet_event(const PetEvent& event) {
  static const json::Record<PetEvent> record("PetEvent", {
      json::field<&PetEvent::kind>("kind"),
      json::field<&PetEvent::name>("name"),
      json::field<&PetEvent::text>("text"),
  });
  return record.to_compact(event);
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
