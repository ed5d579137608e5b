/*
 * Pins down the JSON text of protocol messages from both sides: what the writer emits, what the
 * reader accepts and how it words a refusal. The two sample builders supply messages that are
 * written, read back and compared; the full set is also the raw material for the wiping and damage
 * tests. Round trips alone would miss a change made to writer and reader alike, so hand-written
 * tables fix the exact text, the accepted spellings and the error strings. In those tables '@' is
 * a placeholder that with_device() replaces before use. A new message variant needs a row in both
 * builders and a name in kUnknownTail, or tests here fail.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message_test_support.h"

namespace qf::msg {
namespace {

using testing::device;
using testing::read_error;
using testing::with_device;
using testing::write;

// The fourth field is set here because the writer leaves the `dh` key out of a device record when
// that text is empty, so only a filled one exercises the key. The Cyrillic name takes two bytes
// per letter in UTF-8, which lets the damage test cut and overwrite in the middle of a letter.
DeviceInfo keyed_device() { return DeviceInfo{"d2", "Ноутбук", "linux", std::string(64, 'a')}; }

// Fills all fifteen positions with something other than empty, zero or false, so a field dropped
// or swapped on the way through the text shows up in the comparison.
ChatMeta full_chat_meta() {
  // The initialiser is positional: the values follow the declaration order of ChatMeta, so a field
  // inserted in the struct shifts everything after it here and in bare_chat_meta().
  return ChatMeta{"m1", 1700000000000, "d1", "PC", "helper", 5, "a.png", 10, 20,
                  640, 480, "h", "human", true, "m0"};
}

// Leaves every position that may be absent as `{}`, and the numbers and the flag at zero and
// false. Its id differs from that of full_chat_meta(), so in the chat_batch sample, where the two
// stand side by side, a mix-up of the two records would be noticed.
ChatMeta bare_chat_meta() { return ChatMeta{"m2", 1, "d1", "PC", {}, 0, {}, 0, 0, {}, {}, "h", {}, false, {}}; }

// One message per variant with every optional present and every default set to
// something else than its default, and one with optionals none and defaults at
// their default values.
struct Sample {
  // The expected tag, spelled by hand rather than taken from kMessageTags, so that a renamed tag
  // fails the comparison instead of following along.
  const char* name;
  // Holds exactly one alternative; its index() is what the round trip test uses to tell which
  // variants have been covered.
  Message message;
};

// Rows are in the order of the names in kUnknownTail, which makes a missing one easy to spot,
// though the tests depend only on each variant being there. Between this list and bare_samples()
// each flag is seen both true and false: `ack` is false here and true there, for instance.
std::vector<Sample> full_samples() {
  // This is 18446744073709551615. It fits neither a signed 64-bit integer nor a double exactly (a
  // double rounds it up to 2^64), so a codec that passes numbers through either type cannot return
  // it unchanged.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  // Several numbers sit at the edge of their type: port 65535 for u16, 4294967295 for u32, and
  // 3999999999, which is above the signed 32-bit maximum of 2147483647. The texts that hold JSON
  // themselves, such as the appearance in `prefs`, make the writer escape quotes. In the `call`
  // row the raw literal contains real backslashes, so those must be escaped once more and come
  // back as backslashes, not as line breaks.
  return {
      {"hello", Hello{keyed_device(), 65535}},
      {"clip", Clip{device(), ClipMeta{"c1", ClipKind::kFiles, big, "h", 1, 2, {{"a", 3}, {"b", 0}}}}},
      {"agent", Agent{device(), AgentMeta{"a1", "ch", 1, 2, "f.txt", "h"}}},
      {"ack", Ack{false, "устройства не в общей группе"}},
      {"sealed", Sealed{"g", "f"}},
      {"leave", Leave{"d1"}},
      {"chat", Chat{device(), full_chat_meta()}},
      {"chat_sync", ChatSync{device(), big, {"a", "b"}}},
      {"chat_batch", ChatBatch{device(), {full_chat_meta(), bare_chat_meta()}}},
      {"prefs", Prefs{device(), 3999999999, R"({"theme":"dark"})"}},
      {"probe", Probe{47845}},
      {"call", Call{device(), "c", "offer", R"({"sdp":"v=0\r\n"})"}},
      {"relay_login", RelayLogin{"d1", "secret", 1}},
      {"relay_welcome", RelayWelcome{4294967295u}},
      {"relay_send", RelaySend{"b", "x", "y", true}},
      {"relay_deliver", RelayDeliver{"a", "y", "x"}},
      {"relay_status", RelayStatus{"x", false, "offline"}},
      {"relay_pair_open", RelayPairOpen{std::string(64, 'f')}},
      {"relay_pair_close", RelayPairClose{"r"}},
      {"relay_pair_join", RelayPairJoin{"x", "r"}},
      {"relay_pair_peer", RelayPairPeer{"x", "d9", "busy"}},
      {"relay_turn", RelayTurn{"x"}},
      {"relay_turn_creds", RelayTurnCreds{"x", {"turn:a", "turns:b"}, "u", "p", "none left"}},
      {"relay_update_check", RelayUpdateCheck{"x", "linux"}},
      {"relay_update_info", RelayUpdateInfo{"x", "v1.2.3", R"({"en":"n"})", 99, "h", "s", "f.bin"}},
      {"relay_update_get", RelayUpdateGet{"x", "linux"}},
      {"relay_update_data", RelayUpdateData{"x", "gone"}},
      {"relay_nick_set", RelayNickSet{"x", "nick", "sp", "dh", {"d1", "d2"}, "dmF1bHQ=", 5, "sig", 7, big}},
      {"relay_nick_drop", RelayNickDrop{"x", "nick", 5, "sig"}},
      {"relay_nick_get", RelayNickGet{"x", "nick"}},
      {"relay_nick_vault", RelayNickVault{"x", "nick", 5, "sig"}},
      {"relay_nick_info", RelayNickInfo{"x", "nick", true, "sp", "dh", {"d1"}, true, "v", "too many"}},
      {"contact", Contact{"f", "a", "b", "dh"}},
      {"link_start", LinkStart{keyed_device(), "02ab"}},
      {"link_reply", LinkReply{"03cd"}},
      {"link_done", LinkDone{"ef"}},
      {"account_share", AccountShare{keyed_device()}},
      {"pair_start", PairStart{device(), 1, "02ab"}},
      {"pair_reply", PairReply{device(), "03cd"}},
      {"pair_done", PairDone{"ef"}},
      {"nearby_ask", NearbyAsk{device(), 2, "dh"}},
      {"nearby_answer", NearbyAnswer{device(), "dh", true}},
      {"nearby_code", NearbyCode{"A + B"}},
  };
}

// The counterpart of full_samples(): empty texts, empty lists, zero numbers and absent optionals.
// It guards the difference between absent and empty, since a reader that turned null into an empty
// text, or the reverse, would fail the equality check after the round trip.
std::vector<Sample> bare_samples() {
  // A `{}` in the place of an optional means absent and is written as null, while `""` is a
  // present, empty text and is written as such. The call row shows the second case: its data comes
  // out as `"data":""` and the key is not dropped.
  return {
      {"hello", Hello{device(), 0}},
      {"clip", Clip{device(), ClipMeta{"c1", ClipKind::kText, 0, "", {}, {}, {}}}},
      {"agent", Agent{device(), AgentMeta{"a1", "", 0, 0, {}, ""}}},
      {"ack", Ack{true, {}}},
      {"sealed", Sealed{"", ""}},
      {"leave", Leave{""}},
      {"chat", Chat{device(), bare_chat_meta()}},
      {"chat_sync", ChatSync{device(), 0, {}}},
      {"chat_batch", ChatBatch{device(), {}}},
      {"prefs", Prefs{device(), 0, ""}},
      {"probe", Probe{0}},
      {"call", Call{device(), "c", "ring", ""}},
      {"relay_login", RelayLogin{"", "", 0}},
      {"relay_welcome", RelayWelcome{0}},
      {"relay_send", RelaySend{"b", "x", {}, false}},
      {"relay_deliver", RelayDeliver{"a", "y", {}}},
      {"relay_status", RelayStatus{"x", true, {}}},
      {"relay_pair_open", RelayPairOpen{""}},
      {"relay_pair_close", RelayPairClose{""}},
      {"relay_pair_join", RelayPairJoin{"", ""}},
      {"relay_pair_peer", RelayPairPeer{"x", {}, {}}},
      {"relay_turn", RelayTurn{""}},
      {"relay_turn_creds", RelayTurnCreds{"x", {}, "", "", {}}},
      {"relay_update_check", RelayUpdateCheck{"", ""}},
      {"relay_update_info", RelayUpdateInfo{"x", "", "", 0, "", "", ""}},
      {"relay_update_get", RelayUpdateGet{"", ""}},
      {"relay_update_data", RelayUpdateData{"x", {}}},
      {"relay_nick_set", RelayNickSet{"x", "n", "", "", {}, "", 0, "", 0, 0}},
      {"relay_nick_drop", RelayNickDrop{"", "", 0, ""}},
      {"relay_nick_get", RelayNickGet{"", ""}},
      {"relay_nick_vault", RelayNickVault{"", "", 0, ""}},
      {"relay_nick_info", RelayNickInfo{"x", "", false, "", "", {}, false, "", {}}},
      {"contact", Contact{"", "", "", ""}},
      {"link_start", LinkStart{device(), ""}},
      {"link_reply", LinkReply{""}},
      {"link_done", LinkDone{""}},
      {"account_share", AccountShare{device()}},
      {"pair_start", PairStart{device(), 0, ""}},
      {"pair_reply", PairReply{device(), ""}},
      {"pair_done", PairDone{""}},
      {"nearby_ask", NearbyAsk{device(), 0, ""}},
      {"nearby_answer", NearbyAnswer{device(), "", false}},
      {"nearby_code", NearbyCode{""}},
  };
}

// Takes each sample from message to text to message to text. The first comparison proves that
// nothing is lost in reading; the second proves that the written form is stable.
TEST(MessageCodec, EveryVariantRoundTrips) {
  for (const auto& samples : {full_samples(), bare_samples()}) {
    // Declared inside the outer loop so that each list has to cover all variants by itself; a set
    // shared by both would let a row missing from one list hide behind the other.
    std::set<std::size_t> covered;
    for (const auto& s : samples) {
      SCOPED_TRACE(s.name);
      // The set ignores repeats, so a variant with two rows still counts once and cannot make up
      // for one that has none.
      covered.insert(s.message.index());
      EXPECT_EQ(message_tag(s.message), s.name);
      const std::string text = write(s.message);
      // rfind with start position 0 can match only at the beginning, so this is a starts-with
      // test: the tag must be the first entry even though the reader takes it anywhere. The
      // closing quote belongs to the prefix, otherwise `chat` would also match a text tagged
      // `chat_sync`.
      EXPECT_EQ(text.rfind(R"({"type":")" + std::string(s.name) + "\"", 0), 0u) << text;
      auto back = deserialize_message(text);
      // Has to be an ASSERT, because the next lines dereference the result; with EXPECT a failed
      // read would go on to use a value that is not there.
      ASSERT_TRUE(back.has_value()) << text << " -> " << back.error().display();
      EXPECT_TRUE(*back == s.message) << text;
      // Compares the text as well, which would reveal a field that differs in the output but is
      // not looked at by operator==.
      EXPECT_EQ(write(*back), text);
    }
    // Fails as soon as a variant is added to Message without a row in the list being checked.
    EXPECT_EQ(covered.size(), kMessageVariantCount);
  }
}

// A message read from bytes nobody checked yet is wiped before it goes:
// every text in it, at any depth, becomes zeros of its length, and all the
// rest (the kind, numbers, flags, which optionals are there) stays.
TEST(MessageCodec, WipingZeroesEveryTextAndKeepsTheRest) {
  // Builds the expected result on the JSON tree, independently of the function under test. It is a
  // std::function because the lambda has to call itself by name. Numbers, booleans and null match
  // no branch and stay as they are, and of an object only the values are visited, never the keys.
  const std::function<void(json::Value&)> zero = [&](json::Value& v) {
    if (v.is_string()) {
      v.as_string().assign(v.as_string().size(), '\0');
    } else if (v.is_array()) {
      for (json::Value& item : v.as_array()) zero(item);
    } else if (v.is_object()) {
      for (json::Member& m : v.as_object()) zero(m.value);
    }
  };
  // Uses the full list because there the optional texts are present; an absent one would leave
  // nothing to wipe and prove nothing.
  for (const Sample& s : full_samples()) {
    SCOPED_TRACE(s.name);
    auto expected = json::parse(write(s.message));
    ASSERT_TRUE(expected);
    for (json::Member& m : expected->as_object()) {
      // The tag comes from which variant the message holds and not from a text inside it, so
      // wiping must leave it alone.
      if (m.key == "type") continue;
      // A clip's kind is a name, not a text.
      const json::Value* kind = std::holds_alternative<Clip>(s.message) ? m.value.find("kind") : nullptr;
      // The copy has to be made before zero() runs: `kind` points into m.value, and the string
      // there is about to be overwritten in place. The `kind` of a Call gets no such treatment, as
      // it is an ordinary text and is expected to be zeroed.
      const json::Value kept = kind != nullptr ? *kind : json::Value();
      zero(m.value);
      // From here on the pointer serves only as a flag that this member held a kind; the original
      // name is put back from the copy.
      if (kind != nullptr) {
        for (json::Member& field : m.value.as_object()) {
          if (field.key == "kind") field.value = kept;
        }
      }
    }
    std::string want;
    json::Writer(want).value(*expected);
    // Wiping changes the message in place, so it works on a copy of the const sample.
    Message wiped = s.message;
    wipe_message_texts(wiped);
    // Comparing the written texts checks everything at once: a text of another length, a changed
    // number or an optional that vanished would each alter the output.
    EXPECT_EQ(write(wiped), want);
  }
}

// Damaged headers from a peer: every one-byte change and every cut of every
// sample either fails with a text or decodes to a message that writes and
// reads back unchanged. Under the sanitizers this also guards memory safety.
TEST(MessageCodec, DamagedTextsFailCleanlyOrRoundTrip) {
  // Mixes JSON punctuation, characters that can change a number or start a literal, a byte that
  // never occurs in UTF-8 and a raw control character. Their effect depends on the place. In
  // `"port":47845`, turning the first digit into '-' gives -7845, which is out of range; a space
  // there gives 7845, which decodes; a '0' there gives a leading zero, which JSON forbids.
  const char replacements[] = {' ', '"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'n', '\xff', '\x01'};
  // Counts both outcomes so that the test cannot pass with a reader that refuses everything or
  // accepts everything.
  std::size_t decoded = 0, refused = 0;
  auto check = [&](const std::string& text) {
    auto r = deserialize_message(text);
    if (!r.has_value()) {
      // A refusal must say something, since the message is what ends up in front of whoever looks
      // into a failed exchange.
      EXPECT_FALSE(r.error().message.empty()) << text;
      ++refused;
      return;
    }
    ++decoded;
    // The damaged text itself is no yardstick, because it may hold extra spaces or a misspelt key
    // that is skipped. The decoded message is therefore written afresh, and it is the two messages
    // that are compared.
    const std::string again = write(*r);
    auto back = deserialize_message(again);
    // Inside the lambda a failed ASSERT returns from this one check only; the loops below carry on
    // with the next damaged text.
    ASSERT_TRUE(back.has_value()) << text << " -> " << again;
    EXPECT_TRUE(*back == *r) << text;
  };
  for (const auto& s : full_samples()) {
    const std::string text = write(s.message);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Gives the prefixes of length 0 up to one byte short of the whole, so the complete text is
      // never among the cuts.
      check(text.substr(0, i));
      for (char c : replacements) {
        // Starts from the intact text each time, so exactly one position is touched. With one cut
        // and fourteen replacements that makes 15 checks per byte: the probe sample, 29 bytes
        // long, accounts for 435. Where the replacement equals the byte already there, the text is
        // undamaged and has to decode.
        std::string damaged = text;
        damaged[i] = c;
        check(damaged);
      }
    }
  }
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(refused, 0u);
}

// Fixes the order of keys, the absence of spaces and the way empty values are written. Other
// devices read these bytes, so a difference here is a change of the protocol even when the round
// trip still works.
TEST(MessageCodec, WritesExactText) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    Message message;
    const char* expected;  // '@' stands for the device record
  };
  // Absent optionals are written as null, empty lists as `[]` and default values in full, so the
  // set of keys of a message does not depend on its content. The exception in these rows is the
  // `dh` of a device record, which appears only when filled.
  const Case cases[] = {
      {Probe{80}, R"({"type":"probe","port":80})"},
      {Probe{0}, R"({"type":"probe","port":0})"},
      {Probe{65535}, R"({"type":"probe","port":65535})"},
      {Ack{true, {}}, R"({"type":"ack","ok":true,"error":null})"},
      {Ack{false, "x"}, R"({"type":"ack","ok":false,"error":"x"})"},
      {Hello{device(), 47845}, R"({"type":"hello","device":@,"port":47845})"},
      {Hello{DeviceInfo{"i", "n", "linux", "ab"}, 1},
       R"({"type":"hello","device":{"id":"i","name":"n","platform":"linux","dh":"ab"},"port":1})"},
      {Sealed{"g", "f"}, R"({"type":"sealed","group":"g","from":"f"})"},
      {ChatSync{device(), 0, {}}, R"({"type":"chat_sync","from":@,"since":0,"known":[]})"},
      {ChatSync{device(), big, {"a", "b"}},
       R"({"type":"chat_sync","from":@,"since":18446744073709551615,"known":["a","b"]})"},
      {ChatBatch{device(), {}}, R"({"type":"chat_batch","from":@,"items":[]})"},
      {Prefs{device(), 7, R"({"theme":"dark"})"},
       R"({"type":"prefs","from":@,"at":7,"appearance":"{\"theme\":\"dark\"}"})"},
      {Call{device(), "c", "ring", ""}, R"({"type":"call","from":@,"call_id":"c","kind":"ring","data":""})"},
      {RelayLogin{"d", "s", 1}, R"({"type":"relay_login","device_id":"d","secret":"s","version":1})"},
      {RelaySend{"a", "b", {}, false}, R"({"type":"relay_send","to":"a","id":"b","reply_to":null,"queue":false})"},
      {RelayDeliver{"a", "b", "c"}, R"({"type":"relay_deliver","from":"a","id":"b","reply_to":"c"})"},
      {RelayStatus{"x", true, {}}, R"({"type":"relay_status","id":"x","queued":true,"error":null})"},
      {RelayPairOpen{"r"}, R"({"type":"relay_pair_open","room":"r"})"},
      {RelayPairPeer{"x", {}, {}}, R"({"type":"relay_pair_peer","id":"x","device_id":null,"error":null})"},
      {RelayTurnCreds{"x", {}, "", "", {}},
       R"({"type":"relay_turn_creds","id":"x","urls":[],"username":"","credential":"","error":null})"},
      {RelayUpdateInfo{"x", "", "", 0, "", "", ""},
       R"({"type":"relay_update_info","id":"x","version":"","notes":"","size":0,"sha256":"","signature":"","file_name":""})"},
      {RelayUpdateData{"x", {}}, R"({"type":"relay_update_data","id":"x","error":null})"},
      {RelayNickSet{"i", "n", "s", "d", {"a"}, "", 7, "g", 0, 0},
       R"({"type":"relay_nick_set","id":"i","nick":"n","sign_pub":"s","dh":"d","devices":["a"],"vault":"","at":7,"sig":"g","pow_stamp":0,"pow":0})"},
      {RelayNickDrop{"i", "n", 7, "g"}, R"({"type":"relay_nick_drop","id":"i","nick":"n","at":7,"sig":"g"})"},
      {RelayNickVault{"i", "n", 7, "g"}, R"({"type":"relay_nick_vault","id":"i","nick":"n","at":7,"sig":"g"})"},
      {RelayNickInfo{"x", "", false, "", "", {}, false, "", {}},
       R"({"type":"relay_nick_info","id":"x","nick":"","found":false,"sign_pub":"","dh":"","devices":[],"inactive":false,"vault":"","error":null})"},
      {Contact{"f", "fn", "tn", "dh"}, R"({"type":"contact","from":"f","from_nick":"fn","to_nick":"tn","from_dh":"dh"})"},
      {NearbyAnswer{device(), "", false}, R"({"type":"nearby_answer","device":@,"dh":"","accept":false})"},
      {NearbyAnswer{device(), "k", true}, R"({"type":"nearby_answer","device":@,"dh":"k","accept":true})"},
      {NearbyAsk{device(), 9, "k"}, R"({"type":"nearby_ask","device":@,"port":9,"dh":"k"})"},
      {PairStart{device(), 9, "s"}, R"({"type":"pair_start","device":@,"port":9,"spake":"s"})"},
      {AccountShare{device()}, R"({"type":"account_share","from":@})"},
      {NearbyCode{"A + B"}, R"({"type":"nearby_code","group":"A + B"})"},
  };
  for (const auto& c : cases) {
    // Only the expected text goes through the replacement, so a row must not use '@' for anything
    // but the device record.
    const std::string expected = with_device(c.expected);
    SCOPED_TRACE(expected);
    EXPECT_EQ(write(c.message), expected);
  }
  // Counted by hand: `{"type":"probe",` is 16 bytes, `"port":` is 7, the number 2 and the closing
  // brace 1. Nothing may follow it, neither a line break nor a terminating NUL.
  EXPECT_EQ(write(Probe{80}).size(), 26u);
}

// Uses Leave as the carrier because it has a single text field, so whatever surrounds the escaped
// string is constant.
TEST(MessageCodec, EscapesStringsByteForByte) {
  struct Case {
    // A std::string and not a C string, since one of the cases contains a NUL byte and needs its
    // length given explicitly.
    std::string text;
    std::string expected;  // the JSON string, quotes included
  };
  const Case cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      // Solidus, DEL and non-ASCII pass unchanged.
      {"/\x7f Жёлтый 🦊", "\"/\x7f Жёлтый 🦊\""},
      // Bytes that are no UTF-8 become U+FFFD so that no peer refuses the frame.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"name\xD0", "\"name\xEF\xBF\xBD\""},
      {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The message read back is not compared with the input, because repaired bytes are not
    // restored: "a", FF, "b" returns with U+FFFD in the middle.
    const std::string text = write(Leave{c.text});
    EXPECT_EQ(text, R"({"type":"leave","device_id":)" + c.expected + "}");
    // Whatever went in, what comes out is read back by our own reader.
    EXPECT_TRUE(deserialize_message(text).has_value()) << read_error(text);
  }
  // Texts inside records are repaired too.
  const std::string text = write(Hello{DeviceInfo{"i\xff", "n", "p", ""}, 1});
  // The `dh` key is missing here because the device was given an empty one.
  EXPECT_EQ(text, "{\"type\":\"hello\",\"device\":{\"id\":\"i\xEF\xBF\xBD\",\"name\":\"n\",\"platform\":\"p\"},\"port\":1}");
}

TEST(MessageCodec, DeviceInfoAndPortAsEntriesOfAnotherObject) {
  // The interface's state reply opens with this device, then the port, in the
  // same form peers see.
  std::string out;
  // The writer appends to the string it was given, so `out` collects the whole object, and the
  // caller has to open and close that object around the two helpers.
  json::Writer w(out);
  w.begin_object();
  // The key of the record is chosen by the caller, while serialize_port_field() always writes
  // `port`.
  serialize_device_info(w, "me", keyed_device());
  serialize_port_field(w, 47845);
  w.end_object();
  EXPECT_EQ(out, R"({"me":{"id":"d2","name":"Ноутбук","platform":"linux","dh":")" + std::string(64, 'a') +
                     R"("},"port":47845})");
  out.clear();
  json::Writer first(out);
  // Runs the helpers in the opposite order: the comma between entries must come out right
  // whichever of them goes first, and none may stand before the first entry.
  first.begin_object();
  serialize_port_field(first, 0);
  serialize_device_info(first, "d", DeviceInfo{"i", "n\xff", "p", ""});
  first.end_object();
  EXPECT_EQ(out, "{\"port\":0,\"d\":{\"id\":\"i\",\"name\":\"n\xEF\xBF\xBD\",\"platform\":\"p\"}}");
}

// The counterpart to the exact output: the reader is more lenient than the writer, and each row is
// a form that has to stay readable.
TEST(MessageCodec, ReadsAcceptedForms) {
  struct Case {
    const char* json;  // '@' stands for the device record
    // Compared as a message, not as text, since many of the inputs are not what the writer would
    // produce.
    Message expected;
    const char* why;
  };
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  // In the array form the tag comes first and the fields follow by position. Trailing fields that
  // are optional or have a default may be left out: `relay_nick_set` ending with 2 after the
  // signature sets pow_stamp to 2 and leaves pow at 0. In the object form keys may come in any
  // order, and unknown ones are skipped even when repeated. Null is accepted for an optional; a
  // field that merely has a default refuses it, as the table of refusals shows.
  const Case cases[] = {
      {R"({"type":"probe","port":47845})", Probe{47845}, "tag first"},
      {R"({"port":47845,"type":"probe"})", Probe{47845}, "tag last"},
      {R"({"x":1,"type":"probe","port":2})", Probe{2}, "tag in the middle"},
      {R"({"\u0074ype":"probe","port":1})", Probe{1}, "escaped tag key"},
      {R"({"type":"pro\u0062e","port":1})", Probe{1}, "escaped tag value"},
      {R"({"type":"probe","Type":"x","TYPE":1,"type ":2,"port":1})", Probe{1}, "look-alike keys are ordinary"},
      {R"({"type":"probe","port":47845,"extra":[1,{"a":null}]})", Probe{47845}, "unknown key skipped"},
      {R"({"type":"probe","x":1,"x":2,"port":1})", Probe{1}, "unknown key twice"},
      {R"({"type":"probe","port":1,"device":null,"ok":"no"})", Probe{1}, "other variants' keys skipped"},
      {R"({"type":"probe","port":1,"x":{"type":5,"type":6}})", Probe{1}, "nested type keys are plain entries"},
      {R"(["probe",47845])", Probe{47845}, "array form"},
      {" \t\r\n{\"type\":\"probe\",\"port\":1} \n\r\t", Probe{1}, "whitespace around"},
      {"{ \"type\" : \"probe\" ,\n \"port\" : 1 }", Probe{1}, "whitespace inside"},
      {R"({"type":"probe","port":0})", Probe{0}, "port 0"},
      {R"({"type":"probe","port":65535})", Probe{65535}, "port max"},
      {R"({"type":"ack","ok":true,"error":null})", Ack{true, {}}, "null optional"},
      {R"({"type":"ack","ok":true})", Ack{true, {}}, "absent optional"},
      {R"({"type":"ack","ok":false,"error":"нет"})", Ack{false, "нет"}, "optional set"},
      {R"(["ack",true])", Ack{true, {}}, "array ends before optional"},
      {R"(["ack",false,"no"])", Ack{false, "no"}, "array with optional"},
      {R"(["ack",false,null])", Ack{false, {}}, "array with null optional"},
      {R"({"type":"call","from":@,"call_id":"c","kind":"ring"})", Call{device(), "c", "ring", ""},
       "call data defaults"},
      {R"(["call",@,"c","ring"])", Call{device(), "c", "ring", ""}, "call array without data"},
      {R"({"from":"f","type":"sealed","group":"g"})", Sealed{"g", "f"}, "from before group"},
      {R"(["sealed","g","f"])", Sealed{"g", "f"}, "sealed array order"},
      {R"({"type":"chat_batch","from":@,"items":[]})", ChatBatch{device(), {}}, "empty items"},
      {R"({"type":"chat_sync","from":@,"since":0,"known":[]})", ChatSync{device(), 0, {}}, "empty known"},
      {R"({"type":"prefs","from":@,"at":1,"appearance":"{\"a\":[1]}"})", Prefs{device(), 1, R"({"a":[1]})"},
       "appearance as string"},
      {R"({"type":"relay_send","to":"a","id":"b"})", RelaySend{"a", "b", {}, false}, "relay_send defaults"},
      {R"(["relay_send","a","b"])", RelaySend{"a", "b", {}, false}, "relay_send short array"},
      {R"(["relay_send","a","b",null,true])", RelaySend{"a", "b", {}, true}, "relay_send full array"},
      {R"({"type":"relay_status","id":"x","queued":false,"error":"gone"})", RelayStatus{"x", false, "gone"},
       "relay_status"},
      {R"({"type":"relay_status","id":"x","queued":true})", RelayStatus{"x", true, {}}, "status error absent"},
      {R"({"type":"relay_deliver","from":"a","id":"b"})", RelayDeliver{"a", "b", {}}, "deliver reply_to absent"},
      {R"(["relay_deliver","a","b"])", RelayDeliver{"a", "b", {}}, "deliver short array"},
      {R"({"type":"relay_welcome","queued":4294967295})", RelayWelcome{4294967295u}, "u32 max"},
      {R"({"type":"relay_turn_creds","id":"x"})", RelayTurnCreds{"x", {}, "", "", {}}, "turn creds defaults"},
      {R"({"type":"relay_pair_peer","id":"x"})", RelayPairPeer{"x", {}, {}}, "pair peer defaults"},
      {R"(["relay_pair_peer","x"])", RelayPairPeer{"x", {}, {}}, "pair peer short array"},
      {R"({"type":"relay_pair_peer","id":"x","device_id":null,"error":"e"})", RelayPairPeer{"x", {}, "e"},
       "device_id null"},
      {R"({"type":"relay_update_info","id":"x"})", RelayUpdateInfo{"x", "", "", 0, "", "", ""},
       "update info defaults"},
      {R"(["relay_update_info","x","1.2"])", RelayUpdateInfo{"x", "1.2", "", 0, "", "", ""},
       "update info short array"},
      {R"({"type":"relay_update_data","id":"x","error":null})", RelayUpdateData{"x", {}}, "update data null"},
      {R"({"type":"relay_update_data","id":"x"})", RelayUpdateData{"x", {}}, "update data absent"},
      {R"({"type":"relay_nick_info","id":"x"})", RelayNickInfo{"x", "", false, "", "", {}, false, "", {}},
       "nick info defaults"},
      {R"(["relay_nick_info","x"])", RelayNickInfo{"x", "", false, "", "", {}, false, "", {}},
       "nick info short array"},
      {R"({"type":"relay_nick_info","id":"x","error":null,"found":true})",
       RelayNickInfo{"x", "", true, "", "", {}, false, "", {}}, "nick info null error"},
      {R"({"type":"relay_nick_set","id":"i","nick":"n","sign_pub":"s","dh":"d","devices":[],"at":1,"sig":"g"})",
       RelayNickSet{"i", "n", "s", "d", {}, "", 1, "g", 0, 0}, "nick set defaults"},
      {R"(["relay_nick_set","i","n","s","d",["a"],"v",1,"g"])",
       RelayNickSet{"i", "n", "s", "d", {"a"}, "v", 1, "g", 0, 0}, "nick set array ends after sig"},
      {R"(["relay_nick_set","i","n","s","d",[],"v",1,"g",2])", RelayNickSet{"i", "n", "s", "d", {}, "v", 1, "g", 2, 0},
       "nick set array ends after pow_stamp"},
      {R"({"type":"relay_nick_set","id":"i","nick":"n","sign_pub":"s","dh":"d","devices":[],"at":1,"sig":"g","pow":18446744073709551615})",
       RelayNickSet{"i", "n", "s", "d", {}, "", 1, "g", 0, big}, "u64 max"},
      {R"(["pair_done","ab"])", PairDone{"ab"}, "pair_done array"},
      {R"({"type":"link_done","confirm":"ABCD"})", LinkDone{"ABCD"}, "content not checked"},
      {R"({"type":"pair_start","device":@,"port":0,"spake":"zz"})", PairStart{device(), 0, "zz"}, "port 0"},
      {R"({"type":"nearby_answer","device":@,"dh":"","accept":false})", NearbyAnswer{device(), "", false},
       "refusal"},
      {R"({"type":"nearby_code","group":"A + B"})", NearbyCode{"A + B"}, "nearby code"},
      {R"({"type":"leave","device_id":"\u0416\ud83e\udd8a\/\"\\\b\f\n\r\t"})", Leave{"Ж🦊/\"\\\b\f\n\r\t"},
       "string escapes decoded"},
  };
  for (const auto& c : cases) {
    const std::string json = with_device(c.json);
    SCOPED_TRACE(std::string(c.why) + ": " + json);
    auto r = deserialize_message(json);
    // Ends the whole test at the first form that is refused, so later rows are not tried until
    // that one reads again.
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // On a mismatch the decoded message is printed in written form, which shows the field that
    // differs.
    EXPECT_TRUE(*r == c.expected) << write(*r);
  }
}

// Begins with a comma because it is joined directly to the unknown name in backticks, and the
// position is appended after it. The order of the names is part of the compared text, so a new
// variant has to be entered at its own place and not just at the end.
const char* const kUnknownTail =
    ", expected one of `hello`, `clip`, `agent`, `ack`, `sealed`, `leave`, `chat`, `chat_sync`, "
    "`chat_batch`, `prefs`, `probe`, `call`, `relay_login`, `relay_welcome`, `relay_send`, "
    "`relay_deliver`, `relay_status`, `relay_pair_open`, `relay_pair_close`, `relay_pair_join`, "
    "`relay_pair_peer`, `relay_turn`, `relay_turn_creds`, `relay_update_check`, `relay_update_info`, "
    "`relay_update_get`, `relay_update_data`, `relay_nick_set`, `relay_nick_drop`, `relay_nick_get`, "
    "`relay_nick_vault`, `relay_nick_info`, `contact`, `link_start`, `link_reply`, `link_done`, "
    "`account_share`, `pair_start`, `pair_reply`, `pair_done`, `nearby_ask`, `nearby_answer`, "
    "`nearby_code`";

// Faults met while the text itself is read carry a position; faults of the
// fields carry none. The first fault in that order wins.
TEST(MessageCodec, RefusesWithExactTexts) {
  struct Case {
    std::string json;  // '@' stands for the device record
    // The full error text, except for entries that begin with `<float>`: there only the type named
    // after the marker is given, and the loop below compares just the beginning and the end of the
    // message.
    std::string expected;
  };
  const Case cases[] = {
      // The outer value.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n ", "EOF while parsing a value at line 3 column 1"},
      {R"("hello")", R"(invalid type: string "hello", expected internally tagged enum Message at line 1 column 7)"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Message at line 1 column 1"},
      {"null", "invalid type: null, expected internally tagged enum Message at line 1 column 4"},
      {" true", "invalid type: boolean `true`, expected internally tagged enum Message at line 1 column 5"},
      {"-1.5", "invalid type: floating point `-1.5`, expected internally tagged enum Message at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      // The tag.
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"port":1})", "missing field `type` at line 1 column 10"},
      {R"({"Type":"probe","port":1})", "missing field `type` at line 1 column 25"},
      {R"({"type":"probe","type":"probe","port":1})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"probe","\u0074ype":"probe"})", "duplicate field `type` at line 1 column 27"},
      // A second tag key fails before its colon, so what follows is not read.
      {R"({"type":"probe","type")", "duplicate field `type` at line 1 column 22"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":false})", "invalid type: boolean `false`, expected variant identifier at line 1 column 13"},
      {R"({"type":[1],"port":1})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type": {"a":1}})", "invalid type: map, expected variant identifier at line 1 column 9"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"type":"nope"})", std::string("unknown variant `nope`") + kUnknownTail + " at line 1 column 14"},
      {R"({"type":"Probe","port":1})", std::string("unknown variant `Probe`") + kUnknownTail + " at line 1 column 15"},
      {R"({"type":"probe ","port":1})", std::string("unknown variant `probe `") + kUnknownTail + " at line 1 column 16"},
      {R"(["nope",1])", std::string("unknown variant `nope`") + kUnknownTail + " at line 1 column 7"},
      // A tag fault is found at once, before malformed text further on.
      {R"({"type":"nope",)", std::string("unknown variant `nope`") + kUnknownTail + " at line 1 column 14"},
      // Syntax anywhere beats the tag and the fields.
      {R"({"x":[1,,2],"type":"nope"})", "expected value at line 1 column 9"},
      {R"({"type":"probe","port":"x","y":tru})", "expected ident at line 1 column 35"},
      {R"({"type":"probe","port":1)", "EOF while parsing an object at line 1 column 24"},
      {R"(["probe",1)", "EOF while parsing a list at line 1 column 10"},
      {R"({"type":"probe","port":1,"x":"ab)", "EOF while parsing a string at line 1 column 32"},
      {R"({"type":"probe","port":1,})", "trailing comma at line 1 column 26"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"type" "probe"})", "expected `:` at line 1 column 9"},
      {R"({"type":"probe" "port":1})", "expected `,` or `}` at line 1 column 17"},
      {R"(["probe" 1])", "expected `,` or `]` at line 1 column 10"},
      {"{\n\"type\":\n\"nope\"}", std::string("unknown variant `nope`") + kUnknownTail + " at line 3 column 6"},
      // Trailing characters: after the fields, with their position.
      {R"({"type":"probe","port":1} x)", "trailing characters at line 1 column 27"},
      {"{\"type\":\"probe\",\"port\":1}\f", "trailing characters at line 1 column 26"},
      {"{\"type\":\"probe\",\n\"port\":1} x", "trailing characters at line 2 column 11"},
      {R"({"type":"probe","port":1}{})", "trailing characters at line 1 column 26"},
      // A field fault beats trailing characters and carries no position.
      {R"({"type":"probe"} x)", "missing field `port`"},
      // Second pass: the fields.
      {R"({"type":"probe"})", "missing field `port`"},
      {R"({"type":"probe","port":1,"port":2})", "duplicate field `port`"},
      {R"({"type":"probe","port":1,"port":"x"})", "duplicate field `port`"},
      {R"({"type":"probe","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"probe","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"probe","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"probe","port":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u16"},
      {R"({"type":"probe","port":80.0})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"type":"probe","port":8e1})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"type":"probe","port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"type":"probe","port":-0})", "invalid type: floating point `-0.0`, expected u16"},
      {R"({"type":"probe","port":"80"})", R"(invalid type: string "80", expected u16)"},
      {R"({"type":"probe","port":null})", "invalid type: null, expected u16"},
      {R"({"type":"probe","port":true})", "invalid type: boolean `true`, expected u16"},
      {R"({"type":"probe","port":[80]})", "invalid type: sequence, expected u16"},
      {R"({"type":"probe","port":{}})", "invalid type: map, expected u16"},
      {R"(["probe"])", "invalid length 0, expected struct variant Message::Probe with 1 element"},
      {R"(["probe",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["probe","1"])", R"(invalid type: string "1", expected u16)"},
      {R"(["hello"])", "invalid length 0, expected struct variant Message::Hello with 2 elements"},
      {R"(["hello",@])", "invalid length 1, expected struct variant Message::Hello with 2 elements"},
      {R"(["hello",@,1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"hello"})", "missing field `device`"},
      {R"({"type":"hello","device":null,"port":1})", "invalid type: null, expected struct DeviceInfo"},
      // A wrongly typed field met before a missing one is reported instead.
      {R"({"type":"hello","port":"x"})", R"(invalid type: string "x", expected u16)"},
      {R"({"type":"ack","ok":true,"error":null,"error":"x"})", "duplicate field `error`"},
      {R"({"type":"ack","ok":true,"error":null,"error":null})", "duplicate field `error`"},
      {R"({"type":"ack","ok":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"ack","error":"x"})", "missing field `ok`"},
      {R"({"type":"ack","ok":true,"error":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"call","from":@,"call_id":"c","kind":"ring","data":null})", "invalid type: null, expected a string"},
      {R"({"type":"prefs","from":@,"at":1,"appearance":{"a":1}})", "invalid type: map, expected a string"},
      {R"({"type":"chat_sync","from":@,"since":0,"known":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"type":"chat_sync","from":@,"since":0,"known":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"chat_sync","from":@,"since":-1,"known":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"chat_sync","from":@,"since":18446744073709551616,"known":[]})", "<float>u64"},
      {R"({"type":"chat_batch","from":@,"items":[1]})", "invalid type: integer `1`, expected struct ChatMeta"},
      {R"({"type":"chat_batch","from":@,"items":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"relay_send","to":"a","id":"b","queue":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"relay_send","to":"a","id":"b","queue":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"relay_status","id":"x"})", "missing field `queued`"},
      {R"(["relay_status","x"])", "invalid length 1, expected struct variant Message::RelayStatus with 3 elements"},
      {R"(["relay_login","d","s"])", "invalid length 2, expected struct variant Message::RelayLogin with 3 elements"},
      {R"({"type":"relay_welcome","queued":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"relay_welcome","queued":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"relay_welcome","queued":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"type":"relay_turn_creds","id":"x","urls":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"relay_pair_join","room":"r"})", "missing field `id`"},
      {R"({"type":"relay_pair_close"})", "missing field `room`"},
      {R"(["relay_pair_open"])", "invalid length 0, expected struct variant Message::RelayPairOpen with 1 element"},
      {R"({"type":"relay_update_info","id":"x","size":null})", "invalid type: null, expected u64"},
      {R"({"type":"relay_update_info","id":"x","notes":null})", "invalid type: null, expected a string"},
      {R"({"type":"relay_update_check","id":"x"})", "missing field `platform`"},
      {R"(["relay_update_data"])", "invalid length 0, expected struct variant Message::RelayUpdateData with 2 elements"},
      {R"({"type":"relay_nick_info","id":"x","found":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"relay_nick_info","id":"x","inactive":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"relay_nick_info","id":"x","devices":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"relay_nick_info","id":"x","vault":null})", "invalid type: null, expected a string"},
      {R"(["relay_nick_info"])", "invalid length 0, expected struct variant Message::RelayNickInfo with 9 elements"},
      {R"(["relay_nick_info","x","n",true,"s","d",[],false,"v",null,1])", "invalid length 10, expected 9 elements in sequence"},
      {R"({"type":"relay_nick_set","id":"i","nick":"n","sign_pub":"s","dh":"d","at":1,"sig":"g"})",
       "missing field `devices`"},
      {R"({"type":"relay_nick_set","id":"i","nick":"n","sign_pub":"s","dh":"d","devices":[],"sig":"g"})",
       "missing field `at`"},
      {R"({"type":"relay_nick_set","id":"i","nick":"n","sign_pub":"s","dh":"d","devices":[],"at":1,"sig":"g","vault":null})",
       "invalid type: null, expected a string"},
      {R"({"type":"relay_nick_set","id":"i","nick":"n","sign_pub":"s","dh":"d","devices":[],"at":1,"sig":"g","pow":-1})",
       "invalid value: integer `-1`, expected u64"},
      // The array stops after devices: vault takes its default, then at is missing.
      {R"(["relay_nick_set","i","n","s","d",[]])",
       "invalid length 6, expected struct variant Message::RelayNickSet with 10 elements"},
      {R"(["relay_nick_set","i","n","s","d",[],"v",1])",
       "invalid length 7, expected struct variant Message::RelayNickSet with 10 elements"},
      {R"(["relay_nick_set","i","n","s","d",[],"v",1,"g",0,0,0])", "invalid length 11, expected 10 elements in sequence"},
      {R"({"type":"relay_nick_drop","id":"i","nick":"n","at":1})", "missing field `sig`"},
      {R"({"type":"relay_nick_vault","id":"i","nick":"n","at":1})", "missing field `sig`"},
      {R"({"type":"relay_nick_get","id":"i"})", "missing field `nick`"},
      {R"(["relay_nick_get","i","n","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"contact","from":"f","from_nick":"a","to_nick":"b"})", "missing field `from_dh`"},
      {R"(["contact","a","b","c"])", "invalid length 3, expected struct variant Message::Contact with 4 elements"},
      {R"({"type":"link_done"})", "missing field `confirm`"},
      {R"({"type":"nearby_code","group":"a","group":"b"})", "duplicate field `group`"},
      {R"({"type":"nearby_answer","device":@,"dh":"","accept":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"nearby_answer","device":@,"dh":"","accept":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"pair_start","device":@,"port":65536,"spake":"s"})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"account_share","from":"d1"})", R"(invalid type: string "d1", expected struct DeviceInfo)"},
      {R"({"type":"sealed","group":{},"from":"f"})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    // Applied to every row; a text without '@' has nothing to replace.
    const std::string json = with_device(c.json);
    SCOPED_TRACE(json);
    const std::string got = read_error(json);
    // The case behind this marker is 18446744073709551616, one above the largest u64.
    if (c.expected.rfind("<float>", 0) == 0) {
      // Integers beyond 64 bits are floats; their digits are the float printer's.
      EXPECT_EQ(got.rfind("invalid type: floating point `", 0), 0u) << got;
      // substr(7) drops the seven characters of `<float>`, so `<float>u64` requires the message to
      // end in "`, expected u64" with the closing backtick of the number before it.
      EXPECT_TRUE(got.ends_with("`, expected " + c.expected.substr(7))) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(MessageCodec, NestingLimit) {
  // The outer object is level 1; levels down to 127 are read, 128 is refused
  // at its opening bracket, also inside values that no field uses.
  const std::string head = R"({"type":"probe","port":1,"x":)";
  // Puts the given number of arrays inside the outer object, so the depth reached is that number
  // plus one: 126 arrays end at level 127, and 127 arrays reach 128.
  auto nested = [&](int arrays) {
    return head + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(deserialize_message(nested(126)).has_value()) << read_error(nested(126));
  // The refused bracket is the 127th, and the column counts it: the head is 29 characters long, so
  // the fault is reported at column 156.
  EXPECT_EQ(read_error(nested(127)),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));
  // The same limit in the array form, where the outer array is level 1 and takes the last closing
  // bracket. At depth 127 the text is well formed, so the reader gets as far as the fields and
  // complains about the extra element instead.
  EXPECT_EQ(read_error(std::string(R"(["probe",1,)") + std::string(126, '[') + std::string(127, ']')),
            "invalid length 2, expected 1 element in sequence");
  // One level deeper, the depth fault is met while the text is being read and therefore wins over
  // the extra element. The 11 is the length of `["probe",1,`.
  EXPECT_EQ(read_error(std::string(R"(["probe",1,)") + std::string(127, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column " + std::to_string(11 + 127));
}

// Checks the lookup by itself: the number returned must be the position of the name in
// kMessageTags, so a lookup that finds a name but reports a neighbour's index fails here.
TEST(MessageCodec, TagMatchingReportsIndex) {
  for (std::size_t i = 0; i < kMessageTags.size(); ++i) {
    SCOPED_TRACE(kMessageTags[i]);
    auto r = match_message_tag(kMessageTags[i]);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, i);
  }
  // Matching is by exact bytes: a capital letter makes it another name, and the empty text is no
  // tag.
  EXPECT_FALSE(match_message_tag("Hello").has_value());
  EXPECT_FALSE(match_message_tag("").has_value());
  // The explicit length of 6 makes the NUL part of the name. A comparison that stops at the first
  // NUL would take this for `hello` and accept it.
  EXPECT_FALSE(match_message_tag(std::string_view("hello\0", 6)).has_value());
}

}  // namespace
}  // namespace qf::msg
