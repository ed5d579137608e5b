/*
 * Checks how an event for the pet or the main window is cut, serialized and sent. make_pet_event
 * builds the value from kind, name and text, serialize_pet_event turns such a value into JSON, and
 * the emitters run against a RecordingShell, whose recorded label, event and payload are read back
 * afterwards.
 */
#include "app/state/notices.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"
#include "support/recording_shell.h"

namespace qf::app {
namespace {

// Here n counts units, not bytes: repeat("ж", 90) is 180 bytes long, so the cases below can state
// their lengths in characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(PetEventCut, LimitsByKindCountingScalarValues) {
  struct Case {
    const char* why;
    std::string kind;
    std::string text;
    std::string expected;
  };
  const std::string a90 = repeat("a", 90);
  // Only the exact kind "notice" gets 200; the other kinds here get 90. The thumb and its skin
  // tone are two scalar values, so 89 letters plus both make 91 and the tone goes. In the last row
  // 88 letters and three bad bytes also make 91, which leaves room for two replacement characters.
  const Case cases[] = {
      {"exactly 90 passes whole", "message", a90, a90},
      {"91 loses the last", "message", a90 + "b", a90},
      {"notice keeps 200", "notice", repeat("n", 250), repeat("n", 200)},
      {"notice of 200 whole", "notice", repeat("n", 200), repeat("n", 200)},
      {"kind differing only in case is cut at 90", "Notice", repeat("n", 250), repeat("n", 90)},
      {"Cyrillic: 120 letters become 90 (180 bytes)", "clip", repeat("ж", 120), repeat("ж", 90)},
      {"a four-byte emoji counts as one", "call", repeat("📞", 95), repeat("📞", 90)},
      {"mixed widths cut on a character boundary", "file", repeat("a", 89) + "ж😀", repeat("a", 89) + "ж"},
      {"no grapheme logic: a modifier may be cut off", "message", repeat("a", 89) + "👍🏽", repeat("a", 89) + "👍"},
      {"empty stays empty", "online", "", ""},
      {"each bad byte is one replacement character", "message", repeat("a", 88) + "\xff\xfe\xfd",
       repeat("a", 88) + "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PetEvent e = make_pet_event(c.kind, "x", c.text);
    EXPECT_EQ(e.text, c.expected);
    EXPECT_EQ(e.kind, c.kind);
  }
}

// The name the bubble shows is often one another device chose.
TEST(PetEventName, LosesTheControlsThatTurnTheBubbleAround) {
  // Direction controls vanish without a trace, while the line break becomes a space, hence the
  // space at the end of the expected name.
  EXPECT_EQ(make_pet_event("call", "\u202EKitchen\u2066 PC\u200F\n", "📞").name, "Kitchen PC ");
  EXPECT_EQ(make_pet_event("file", "Anna", "invoice.pdf").name, "Anna");
}

TEST(PetEventPayload, KeysInOrderAndNonAsciiAsIs) {
  EXPECT_EQ(serialize_pet_event({"message", "Аня \"A\"", "привет\n"}),
            "{\"kind\":\"message\",\"name\":\"Аня \\\"A\\\"\",\"text\":\"привет\\n\"}");
  EXPECT_EQ(serialize_pet_event({"online", "", ""}), "{\"kind\":\"online\",\"name\":\"\",\"text\":\"\"}");
}

TEST(Emitters, EachEventReachesOnlyItsWindow) {
  test::RecordingShell shell;
  const std::string long_notice = repeat("ё", 500);
  // What show_notice does: the pet gets it cut, the main window whole.
  emit_pet_event(shell, "notice", "", long_notice);
  // The checks below index the events in the order of these two calls.
  emit_notice(shell, long_notice);

  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].label, std::optional<std::string>("pet"));
  EXPECT_EQ(events[0].event, "pet-event");
  auto pet = json::parse(events[0].payload);
  ASSERT_TRUE(pet);
  EXPECT_EQ(pet->find("text")->as_string(), repeat("ё", 200));

  EXPECT_EQ(events[1].label, std::optional<std::string>("main"));
  EXPECT_EQ(events[1].event, "notice");
  auto notice = json::parse(events[1].payload);
  ASSERT_TRUE(notice);
  // The notice payload is a bare JSON string, whereas the pet's is an object with a "text" key.
  EXPECT_EQ(notice->as_string(), long_notice);

  for (const auto& e : events) EXPECT_NE(e.label, std::optional<std::string>("petfloor"));
}

TEST(Emitters, AbsentWindowsAreNotAnError) {
  // The recording shell has no windows at all; emitting must still return
  // normally and deliver nothing anywhere else.
  test::RecordingShell shell;
  ASSERT_FALSE(shell.has_window("pet"));
  emit_pet_event(shell, "clip_image", "Laptop", "");
  emit_notice(shell, "");
  // The shell records an emission even without a window, so the count is one. An empty notice is
  // still sent, as two quotes.
  EXPECT_EQ(shell.count("pet-event"), 1u);
  EXPECT_EQ(shell.events_named("notice").at(0).payload, "\"\"");
}

}  // namespace
}  // namespace qf::app
