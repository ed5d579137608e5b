// Storing items of other devices: what is skipped, how the payload is cut,
// what the user sees and hears, and deliveries of one item at once.
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/chat/chat_commands.h"
#include "app/chat/internal.h"
#include "app/groups/groups.h"
#include "app/state/notices.h"
#include "app/storage/config.h"
#include "chat_fixture.h"
#include "core/crypto/aead.h"
#include "core/crypto/sha256.h"
#include "core/text/unicode.h"
#include "support/files.h"
#include "support/image_bytes.h"
#include "support/log_capture.h"

namespace qf::test {
namespace {

namespace chat = app::chat;

// Two devices, A and B, share the group "g" over one runtime and one clock. A test builds an item
// as A would send it, hands it to B, then reads what B kept (records), told its windows (shell
// events) and played (sounds). store() goes straight to the storing function, while live_from_a()
// goes through a sealed group message and its sender check.
class ChatReceiving : public ::testing::Test {
 protected:
  ChatReceiving() { make_shared_group("g", "Группа", {&a.device, &b.device}); }

  // Calls the storing function directly and synchronously, with no envelope and no check of the
  // sender, so a test can hand in a meta that disagrees with its payload.
  TextResult<void> store(const msg::ChatMeta& meta, std::string_view payload) {
    return chat::store_received_chat(b.device.handle(), "g", meta, crypto::as_bytes(payload));
  }

  // The text gives the meta its length in bytes, not characters: "привет" counts as 12. A caller
  // that passes "" sets text_len itself. As the clock moves on first, each item is newer than the
  // one before, which is why tests find the latest at records().back().
  msg::ChatMeta from_a(std::string id, std::string_view text) {
    clock.advance(2'000);  // each item its own sound, past the gap
    return item_meta(std::move(id), clock.now->load(), a.device.state->me, text.size());
  }

  std::vector<chat::ChatRecord> records() {
    return chat::chat_snapshot(*b.device.state, "g");
  }

  // B's answer to an item A sends it live, sealed as a member seals it.
  proto::Frame live_from_a(const msg::ChatMeta& meta, const std::string& text) {
    app::storage::Group g = *app::group_copy(*a.device.state, "g");
    auto key = app::groups::decode_group_key(g.key);
    EXPECT_TRUE(key.has_value());
    msg::ChatMeta sealed = meta;
    // Works on a copy, so the caller's meta stays as it was and can be changed and sent again. The
    // hash covers the text alone because the text is the whole payload here; this helper suits
    // items without file bytes.
    sealed.sha256 = crypto::sha256_hex(crypto::as_bytes(text));
    // The frame names A as the sender whatever the meta says, so a meta with another device_id
    // reaches B as a member's item under a foreign name.
    proto::Frame inner{msg::Chat{a.device.state->me, sealed}, crypto::Bytes(text.begin(), text.end())};
    auto envelope = app::groups::seal_group_message("g", *key, kIdA, inner);
    EXPECT_TRUE(envelope.has_value());
    return rt.run(app::groups::handle_sealed(b.device.handle(), "g", kIdA, std::move(envelope->payload), std::nullopt));
  }

  // Names in the order they were emitted, so comparing the whole list also catches a wrong order
  // and any extra event.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : b.device.shell.events()) out.push_back(e.event);
    return out;
  }

  // The runtime and the clock stand before the devices because the devices are built from them;
  // members are destroyed in reverse, so both outlive A and B.
  TestRuntime rt;
  TestClock clock;
  ChatDevice a{rt, kIdA, "A", clock};
  ChatDevice b{rt, kIdB, "B", clock};
};

using ReceivedEvents = std::vector<std::string>;
// The whole list, in order, that one stored message causes. Sounds are not in it: they are read
// through sounds_heard().
const ReceivedEvents kReceivedMessageEvents = {"chat-changed", "state-changed", "pet-event"};

TEST_F(ChatReceiving, AMessageIsStoredAnnouncedAndHeard) {
  LogCapture log("chat");
  auto calls = std::make_shared<AssistantCalls>();
  record_assistant_calls(*b.device.state, calls);
  const msg::ChatMeta meta = from_a("m1", "привет");
  ASSERT_TRUE(store(meta, "привет"));

  const auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "привет");
  EXPECT_EQ(stored[0].device_name, "A");
  EXPECT_EQ(stored[0].seq, 1u);
  EXPECT_EQ(event_names(), kReceivedMessageEvents);
  // The payload is JSON, so the group id arrives as a quoted string.
  EXPECT_EQ(b.device.shell.events()[0].payload, "\"g\"");
  EXPECT_EQ(b.device.shell.events_named("pet-event")[0].payload,
            app::serialize_pet_event(app::make_pet_event("message", "A", "привет")));
  EXPECT_EQ(sounds_heard(b), ReceivedEvents{"drop"});
  EXPECT_TRUE(log.contains("info", "chat message in group g from A"));
  EXPECT_EQ(calls->snapshot(), (std::vector<std::pair<std::string, std::string>>{{"g", "привет"}}));

  // The same item again changes nothing and makes no sound.
  b.device.shell.clear();
  // The same meta means the same id. A repeated delivery has to report success, as the first one
  // did, and not an error.
  ASSERT_TRUE(store(meta, "привет"));
  EXPECT_EQ(records().size(), 1u);
  EXPECT_TRUE(b.device.shell.events().empty());
  // Clearing the shell leaves the heard sounds in place, so a single "drop" here is the first
  // delivery's.
  EXPECT_EQ(sounds_heard(b), ReceivedEvents{"drop"});
}

// The text is the first text_len bytes, or the whole payload if it is shorter, and the file takes
// what follows. With text_len 2 and file_len 3, "hixyz" becomes the text "hi" and the file "xyz".
TEST_F(ChatReceiving, PayloadIsCutByTheMeta) {
  struct Case {
    const char* why;
    std::uint64_t text_len;
    std::optional<std::string> file_name;
    std::uint64_t file_len;
    // file_size is what the record reports, while file_len counts the bytes carried in this
    // payload. For "big.iso" they are 5,000,000 and 0: the record keeps the size but has no local
    // path.
    std::uint64_t file_size;
    std::string payload;
    std::string text;
    // An empty string is not the same as none: the file "empty" has size 0, so its zero bytes are
    // complete and a real empty file is expected on disk.
    std::optional<std::string> file_bytes;  // none: no local file
    std::string sound;
    std::string pet_kind;
  };
  const Case cases[] = {
      {"text and file", 2, "a.txt", 3, 3, "hixyz", "hi", "xyz", "chime", "file"},
      {"text longer than the payload", 100, std::nullopt, 0, 0, "abc", "abc", std::nullopt, "drop", "message"},
      // Nothing is left for the file, and empty bytes for a file of 3 bytes
      // mean it is not here.
      {"text longer than the payload, with a file name", 100, "a.txt", 3, 3, "abc", "abc", std::nullopt, "chime",
       "file"},
      {"a file left out of a batch", 2, "big.iso", 0, 5'000'000, "hi", "hi", std::nullopt, "chime", "file"},
      {"an empty file", 0, "empty", 0, 0, "", "", "", "chime", "file"},
      {"text that is not UTF-8", 3, std::nullopt, 0, 0, "a\xff" "b", "a\xEF\xBF\xBD" "b", std::nullopt, "drop",
       "message"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    b.device.shell.clear();
    // Each case needs an id of its own. A repeated one would be skipped as already stored, and the
    // checks below would read the previous case's record.
    msg::ChatMeta meta = from_a("c" + std::to_string(n++), "");
    meta.text_len = c.text_len;
    meta.file_name = c.file_name;
    meta.file_len = c.file_len;
    meta.file_size = c.file_size;
    ASSERT_TRUE(store(meta, c.payload));
    const chat::ChatRecord r = records().back();
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.file_size, c.file_size);
    EXPECT_EQ(r.file_path.has_value(), c.file_bytes.has_value());
    // Both are tested so that a path missing against expectation is reported by the check above
    // and not dereferenced here.
    if (c.file_bytes && r.file_path) {
      EXPECT_EQ(read_file(*r.file_path), *c.file_bytes);
    }
    // The sounds pile up over the cases, so just the newest one belongs to this case.
    EXPECT_EQ(sounds_heard(b).back(), c.sound);
    // A file is announced by its name even when it has a caption. A plain message is announced by
    // its stored text, with bad bytes already replaced by U+FFFD.
    const std::string pet_text = c.pet_kind == "file" ? *c.file_name : c.text;
    EXPECT_EQ(b.device.shell.events_named("pet-event").at(0).payload,
              app::serialize_pet_event(app::make_pet_event(c.pet_kind, "A", pet_text)));
  }
}

// The name shown is the item's author if it has one, otherwise the alias B gave the device,
// otherwise the device's own name. Here the alias covers "p1", and "Claude" wins over it in the
// other two.
TEST_F(ChatReceiving, WhoTheUserIsToldOf) {
  auto calls = std::make_shared<AssistantCalls>();
  record_assistant_calls(*b.device.state, calls);
  // The alias lives in B's own config under the sender's id, so it applies without any change to
  // the item.
  b.device.state->config.lock()->aliases[kIdA] = "Ноутбук";

  msg::ChatMeta aliased = from_a("p1", "hi");
  ASSERT_TRUE(store(aliased, "hi"));
  msg::ChatMeta agent = from_a("p2", "done");
  agent.author = "Claude";
  ASSERT_TRUE(store(agent, "done"));
  msg::ChatMeta question = from_a("p3", "ok?");
  question.author = "Claude";
  question.ask = true;
  question.file_name = "plan.txt";  // a question sounds as a question, file or not
  ASSERT_TRUE(store(question, "ok?"));

  const std::vector<RecordedEvent> expected = {
      {"pet", "pet-event", app::serialize_pet_event(app::make_pet_event("message", "Ноутбук", "hi"))},
      {"pet", "pet-event", app::serialize_pet_event(app::make_pet_event("message", "Claude", "done"))},
      {"pet", "pet-event", app::serialize_pet_event(app::make_pet_event("ask", "Claude", "ok?"))},
  };
  // The shell is not cleared between the three items, so this compares their pet events together
  // and in order.
  EXPECT_EQ(b.device.shell.events_named("pet-event"), expected);
  EXPECT_EQ(sounds_heard(b), (ReceivedEvents{"drop", "drop", "ask"}));
  EXPECT_EQ(calls->snapshot(), (std::vector<std::pair<std::string, std::string>>{{"g", "hi"}}))
      << "items with an author never reach the assistant";
}

// The names an item carries are its sender's: every direction control,
// which would show "invoice<U+202E>fdp.html" as a PDF, goes from the file
// name, the device name and the author before anything is kept or shown,
// and the saved file ends as the name the chat shows.
TEST_F(ChatReceiving, NamesLoseTheirDirectionControls) {
  // These twelve are the whole Bidi_Control set of Unicode; each gets its own item so that a
  // failure names the one that got through.
  const char32_t controls[] = {0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D,
                               0x202E, 0x2066, 0x2067, 0x2068, 0x2069, 0x061C};
  int n = 0;
  for (char32_t control : controls) {
    std::string c;
    text::append_utf8(c, control);
    SCOPED_TRACE(static_cast<std::uint32_t>(control));
    b.device.shell.clear();
    msg::ChatMeta meta = from_a("n" + std::to_string(n++), "");
    // The control sits inside the device name and the file name but at the very start of the
    // author, so removal is checked at both kinds of place.
    meta.device_name = "A" + c + "B";
    meta.author = c + "Claude";
    meta.file_name = "invoice" + c + "fdp.html";
    meta.file_len = 3;
    meta.file_size = 3;
    ASSERT_TRUE(store(meta, "xyz"));
    const chat::ChatRecord r = records().back();
    EXPECT_EQ(r.file_name, std::optional<std::string>("invoicefdp.html"));
    EXPECT_EQ(r.device_name, "AB");
    EXPECT_EQ(r.author, std::optional<std::string>("Claude"));
    ASSERT_TRUE(r.file_path);
    // Only the end is compared because the saved file has a prefix before the dash.
    EXPECT_TRUE(r.file_path->ends_with("-invoicefdp.html")) << *r.file_path;
    EXPECT_EQ(b.device.shell.events_named("pet-event").at(0).payload,
              app::serialize_pet_event(app::make_pet_event("file", "Claude", "invoicefdp.html")));
    // What the chat shows is a web page: it is only shown in its folder.
    ASSERT_TRUE(chat::open_chat_file(*b.device.state, b.device.shell, "g", meta.id, false));
    // One call is the full list, since the clear at the top of the loop also empties the opener
    // calls of the previous control.
    EXPECT_EQ(b.device.shell.opener_calls(), (std::vector<OpenerCall>{{"reveal", *r.file_path}}));
  }
}

TEST_F(ChatReceiving, HiddenGroupsShowAgainForMessagesOnly) {
  b.device.state->config.lock()->groups.at(0).hidden = true;
  msg::ChatMeta reaction = from_a("r1", "👍");
  // react_to is what makes the item a reaction. The item it points to, "m0", is not in B's chat,
  // and the reaction is stored all the same.
  reaction.react_to = "m0";
  ASSERT_TRUE(store(reaction, "👍"));
  EXPECT_TRUE(b.device.state->config.lock()->groups.at(0).hidden) << "a reaction leaves the group hidden";
  EXPECT_EQ(event_names(), (ReceivedEvents{"chat-changed", "state-changed"})) << "no sound, no pet event";

  b.device.shell.clear();
  ASSERT_TRUE(store(from_a("m1", "hi"), "hi"));
  EXPECT_FALSE(b.device.state->config.lock()->groups.at(0).hidden);
  // Read back from disk, because the config in memory would look right even if the change had not
  // been written.
  auto saved = app::storage::deserialize_config(read_file(b.device.folder.path() / "config.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->groups.at(0).hidden) << "saved";
  EXPECT_EQ(event_names(), kReceivedMessageEvents);
  EXPECT_EQ(sounds_heard(b), ReceivedEvents{"drop"});
}

TEST_F(ChatReceiving, SkippedItemsAreSuccessesWithoutATrace) {
  // This device's own item, even when its chat does not hold it.
  ASSERT_TRUE(store(item_meta("own", 5, b.device.state->me, 2), "hi"));
  // B's own item reports success yet adds no record, so a device does not take back from others
  // what it sent itself.
  EXPECT_TRUE(records().empty());

  // A full chat and an item older than every record in it: as if seen.
  {
    // The guard hides the fixture's store() inside this block and holds the chat store's lock. The
    // block ends before the next item is stored, which needs that lock again.
    auto store = chat::chat_store(*b.device.state).lock();
    chat::GroupChat& full = chat::load_chat(*store, "g");
    // Fills the chat in memory to its limit, from k0 at time 1,000 upwards with seq starting at 1.
    // Nothing is written to disk here, so the later look at the folder can show that the skipped
    // item saved nothing.
    for (std::uint64_t i = 0; i < chat::kMaxChatRecords; ++i) {
      chat::ChatRecord r;
      r.id = "k" + std::to_string(i);
      r.created_at = 1'000 + i;
      r.seq = i + 1;
      full.messages.push_back(r);
    }
    // Equal to the seq of the last record, not one past it. The cursor check below expects this
    // same value, which would have moved if the old item had been numbered.
    full.next_seq = chat::kMaxChatRecords;
  }
  // 999 is one below k0's time, so in a full chat this item would be the first to be trimmed away.
  msg::ChatMeta old = item_meta("old", 999, a.device.state->me, 2);
  old.file_name = "old.txt";
  old.file_len = 3;
  old.file_size = 3;
  ASSERT_TRUE(store(old, "hixyz"));
  EXPECT_EQ(records().front().id, "k0");
  EXPECT_EQ(chat::chat_cursor(*b.device.state, "g"), chat::kMaxChatRecords);
  EXPECT_TRUE(file_names(b.device.folder.path() / "chat" / "files").empty()) << "no attachment written";
  EXPECT_EQ(file_names(b.device.folder.path() / "chat"), std::set<std::string>{"files"}) << "nothing saved";

  // An item as old as the oldest record still has its place after it.
  ASSERT_TRUE(store(item_meta("same", 1'000, a.device.state->me, 2), "hi"));
  // The chat is one over its limit once "same" is placed after k0, both at time 1,000. Trimming
  // drops k0 from the front, which leaves "same" first.
  EXPECT_EQ(records().front().id, "same");
  // The shell has not been cleared since the test began, so these three events also show that the
  // own item and the old one were silent.
  EXPECT_EQ(event_names(), kReceivedMessageEvents) << "only the stored item was announced";
}

TEST_F(ChatReceiving, AGroupRemovedMeanwhileGetsNoChatBack) {
  // The message was opened while the group existed; it is removed (config
  // first, then its chat) before the item is stored.
  ASSERT_TRUE(store(from_a("m1", "hi"), "hi"));
  {
    // The guard is confined to this block, so the config is unlocked before the chat is forgotten.
    auto config = b.device.state->config.lock();
    std::erase_if(config->groups, [](const app::storage::Group& g) { return g.id == "g"; });
  }
  chat::forget_group_chat(*b.device.state, "g");
  b.device.shell.clear();
  // Forgetting the chat removed the record of "m1", so this is no longer a repeat: it is the
  // missing group that makes the item drop.
  ASSERT_TRUE(store(from_a("m1", "hi"), "hi")) << "dropped quietly";
  // Marking as read touches the chat too, and must not bring it back for a group that is gone.
  chat::mark_chat_read(b.device.handle(), "g");
  EXPECT_EQ(file_names(b.device.folder.path() / "chat"), std::set<std::string>{"files"}) << "no chat file, no journal";
  EXPECT_TRUE(b.device.shell.events().empty());
  EXPECT_FALSE(chat::chat_store(*b.device.state).lock()->chats.contains("g"));
}

TEST_F(ChatReceiving, FailedAttachmentWriteStoresNothing) {
  // Without its folder the attachment cannot be written, which forces the failure that the checks
  // below are about.
  std::filesystem::remove_all(b.device.folder.path() / "chat" / "files");
  msg::ChatMeta meta = from_a("f1", "hi");
  meta.file_name = "a.txt";
  meta.file_len = 3;
  meta.file_size = 3;
  auto result = store(meta, "hixyz");
  ASSERT_FALSE(result.has_value());
  // Just the prefix is compared; what follows it is the cause of the failure.
  EXPECT_TRUE(result.error().starts_with("не удалось сохранить файл: ")) << result.error();
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(b.device.shell.events().empty());
}

// A picture whose turn the device's quit ends is not stored (no record, no
// attachment) and ends with operation_aborted: the next catch-up brings it
// again.
TEST_F(ChatReceiving, APictureStoppedByShutdownIsNotStored) {
  // A real PNG, 64 by 48 at four bytes a pixel, so that the item takes the road of pictures, where
  // it has to wait for a turn.
  const crypto::Bytes png = png_of(app::image::Image{64, 48, app::image::Bytes(64 * 48 * 4, 0x80)});
  msg::ChatMeta meta = from_a("p1", "hi");
  meta.file_name = "p.png";
  meta.file_len = png.size();
  meta.file_size = png.size();
  const std::string payload = "hi" + std::string(png.begin(), png.end());
  // Quitting before the item is handed over makes the outcome certain instead of a race between
  // the turn and the shutdown.
  b.device.app_runtime->shutdown();
  try {
    (void)rt.run(chat::store_received_chat_off_network(b.device.handle(), app::pictures::answer_from(kIdA), "g", meta, crypto::as_bytes(payload)));
    ADD_FAILURE() << "the picture was stored";
  } catch (const std::system_error& e) {
    // The stop comes as an exception and not as an error result, which keeps it apart from a
    // refusal of the item.
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(b.device.shell.events().empty());
  const auto files = b.device.folder.path() / "chat" / "files";
  // Either state is fine: the folder may be absent, or present with nothing in it.
  EXPECT_TRUE(!std::filesystem::exists(files) || std::filesystem::is_empty(files));
}

// Eight threads deliver one meta. It is built once, outside them, so they share the id and do not
// touch the clock.
TEST_F(ChatReceiving, OneItemDeliveredAtOnceIsStoredOnce) {
  const msg::ChatMeta meta = from_a("twice", "hi");
  std::vector<std::thread> deliveries;
  for (int i = 0; i < 8; ++i) {
    // Each delivery expects success, because the seven that lose the race count as repeats. The
    // references stay valid since the threads are joined below.
    deliveries.emplace_back([&] { EXPECT_TRUE(store(meta, "hi")); });
  }
  for (auto& t : deliveries) t.join();
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(b.device.shell.count("chat-changed"), 1u);
  EXPECT_EQ(sounds_heard(b), ReceivedEvents{"drop"});
}

// The limit applies to the text as it would be stored: after the cut by the meta and after bad
// bytes are replaced. Half a MiB of 0xFF bytes, 524,288 of them, becomes 1,572,864 bytes at three
// per replacement and is refused.
TEST_F(ChatReceiving, TextsPastTheLimitAreRefused) {
  const std::string longest(chat::kMaxChatTextBytes, 'x');
  struct Case {
    const char* why;
    std::string payload;
    std::uint64_t text_len;
    std::optional<std::string> file_name;
    bool stored;
  };
  const Case cases[] = {
      {"a text of exactly 1 MiB", longest, longest.size(), std::nullopt, true},
      {"one byte more", longest + "x", longest.size() + 1, std::nullopt, false},
      {"more announced than the payload holds: the payload counts", longest, longest.size() + 1'000, std::nullopt,
       true},
      {"bad bytes that pass 1 MiB once each is replaced", std::string(longest.size() / 2, '\xff'),
       longest.size() / 2, std::nullopt, false},
      {"the caption of a file", longest + "x" + "abc", longest.size() + 1, "a.txt", false},
  };
  // Counts the records that should exist; a refused case leaves it unchanged.
  std::size_t held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    b.device.shell.clear();
    // The counter alone would repeat after a refused case, so the reason is added to keep the ids
    // apart.
    msg::ChatMeta meta = from_a(std::string("long-") + std::to_string(held) + c.why, "");
    meta.text_len = c.text_len;
    meta.file_name = c.file_name;
    meta.file_len = c.file_name ? 3 : 0;
    meta.file_size = meta.file_len;
    auto result = store(meta, c.payload);
    if (c.stored) {
      ASSERT_TRUE(result.has_value()) << result.error();
      ASSERT_EQ(records().size(), ++held);
      // Each accepted case ends at exactly the limit, including the one whose meta announces 1,000
      // bytes more than it brings.
      EXPECT_EQ(records().back().text.size(), longest.size());
      EXPECT_EQ(event_names(), kReceivedMessageEvents);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "сообщение больше 1 МБ");
      EXPECT_EQ(records().size(), held);
      EXPECT_TRUE(b.device.shell.events().empty());
    }
  }
  EXPECT_TRUE(file_names(b.device.folder.path() / "chat" / "files").empty()) << "no attachment written";

  // On the live road the refusal is the sender's answer.
  const std::string text = longest + "x";
  EXPECT_EQ(live_from_a(from_a("live-long", text), text).message,
            msg::Message(msg::Ack{false, std::string("сообщение больше 1 МБ")}));
  EXPECT_EQ(records().size(), held);

  // A picture under such a caption is refused before its turn: with the
  // device quitting, a turn would end in operation_aborted.
  const crypto::Bytes png = png_of(app::image::Image{8, 8, app::image::Bytes(8 * 8 * 4, 0x80)});
  msg::ChatMeta picture = from_a("captioned", text);
  picture.file_name = "p.png";
  picture.file_len = png.size();
  picture.file_size = png.size();
  const std::string payload = text + std::string(png.begin(), png.end());
  // Comes last, because the device gives no more turns to pictures after this.
  b.device.app_runtime->shutdown();
  auto refused = rt.run(chat::store_received_chat_off_network(b.device.handle(), app::pictures::answer_from(kIdA), "g",
                                                              picture, crypto::as_bytes(payload)));
  // A normal error result here, with no exception out of the run above, is the proof that the size
  // was checked before the turn.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "сообщение больше 1 МБ");
}

TEST_F(ChatReceiving, LiveItemsMustBeTheirSendersOwn) {
  // A member posts an item naming a third device as its author.
  const std::string text = "hi";
  msg::ChatMeta meta = from_a("forged", text);
  // A still seals and sends the envelope; the author inside it is now C, and that mismatch is what
  // B must refuse.
  meta.device_id = kIdC;
  meta.device_name = "C";
  EXPECT_EQ(live_from_a(meta, text).message, msg::Message(msg::Ack{false, std::string("sender mismatch")}));
  EXPECT_TRUE(records().empty());

  // Its own item passes.
  meta.device_id = kIdA;
  meta.device_name = "A";
  EXPECT_EQ(live_from_a(meta, text).message, msg::Message(msg::Ack{true, std::nullopt}));
  // The positive answer alone would not prove storage, since a repeated item is answered with
  // success as well.
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace qf::test
