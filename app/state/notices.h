// Notices and pet events: one-way news from the native side to the pages.
//
// "notice" carries one sentence for the user, whole, to the window "main"
// only (visible or hidden). "pet-event" carries a PetEvent {kind, name, text}
// to the window "pet" only; its text is cut to 90 characters, or 200 for the
// kind "notice" (exact bytes, case-sensitive), counting Unicode scalar values,
// so a multi-byte letter or an emoji is never split and counts as one. No
// ellipsis is added. The floor window never receives either event.
//
// Thread safety: both emitters may be called from any thread; they take no
// lock of the state and never wait for a page.
//
// Errors: none reach the caller. A window that does not exist receives
// nothing; the shell drops delivery failures without a log record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/state/shell.h"

namespace qf::app {

// Labels of the windows these events go to.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPetWindow = "pet";

inline constexpr std::size_t kPetTextLimit = 90;
inline constexpr std::size_t kPetNoticeTextLimit = 200;

// The payload of "pet-event".
struct PetEvent {
  std::string kind;  // "notice", "message", "ask", "file", "clip", "clip_image", "call", "online"
  std::string name;  // who it is about; may be empty
  std::string text;  // may be empty

  friend bool operator==(const PetEvent&, const PetEvent&) = default;
};

// The event as sent: the text already cut for its kind.
PetEvent make_pet_event(std::string_view kind, std::string_view name, std::string_view text);

// {"kind":…,"name":…,"text":…} in that order, compact, non-ASCII as is.
std::string serialize_pet_event(const PetEvent& event);

void emit_pet_event(Shell& shell, std::string_view kind, std::string_view name, std::string_view text);

// The payload is the text as one JSON string; the text is not shortened.
void emit_notice(Shell& shell, std::string text);

}  // namespace qf::app
