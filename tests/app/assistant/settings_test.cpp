// The assistant's commands through the product's dispatcher, the readiness
// rule, the mention scan and what an answer looks like in the chat.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/assistant/assistant.h"
#include "app/chat/chat.h"
#include "app/chat/internal.h"
#include "app/storage/config.h"
#include "support/command_client.h"
#include "support/files.h"

namespace qf::test {
namespace {

namespace fs = std::filesystem;
namespace assistant = app::assistant;
using app::storage::AssistantSettings;

// The tool lookup accepts only executable files, so a script without the execute bits would count
// as not installed.
void put_tool(const fs::path& folder, const char* name, std::string_view body) {
  fs::create_directories(folder);
  write_file(folder / name, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod((folder / name).c_str(), 0755);
}

// The constructor replaces the environment used for tool lookup, so the results do not depend on
// what is installed on the machine. Its body runs after the members are initialised, so bin can be
// used although it is declared last.
class AssistantCommands : public ::testing::Test {
 protected:
  AssistantCommands() {
    assistant::assistant_seams(device.state()).cli_env = assistant::CliEnvironment{bin.string() + ":/usr/bin:/bin", {}, {}};
  }
  // stored() returns a copy taken under the lock. store() sets the settings in memory without
  // going through a command, so a test can start from any state.
  AssistantSettings stored() { return device.state().config.lock()->assistant; }
  void store(AssistantSettings s) { device.state().config.lock()->assistant = std::move(s); }
  std::string config_file() { return read_file(device.data() / "config.json"); }

  CommandDevice device;
  TempFolder tools;
  fs::path bin = tools / "bin";
};

TEST_F(AssistantCommands, StatusNeverCarriesTheKey) {
  // codex is installed before claude, yet the status lists claude first: the list follows the
  // tools' fixed order, not the order of creation. gemini is not installed and is left out.
  put_tool(bin, "codex", "echo hi");
  put_tool(bin, "claude", "echo hi");
  AssistantSettings s;
  s.mode = "api";
  s.provider = "openai";
  s.api_key = "sk-secret";
  s.name = "Бот";
  store(s);
  auto a = device.call("get_assistant");
  ASSERT_TRUE(a.ok) << a.json;
  // The whole text is compared, so a field that is added, renamed or moved shows up here. The key
  // field stays empty, and has_key alone tells that one is stored.
  EXPECT_EQ(a.json,
            R"({"mode":"api","cli":"","provider":"openai","api_key":"","model":"","base_url":"","name":"Бот",)"
            R"("has_key":true,"clis":["claude","codex"],"ready":true})");
  EXPECT_EQ(a.json.find("sk-secret"), std::string::npos);

  auto forgot = device.call("forget_assistant_key");
  ASSERT_TRUE(forgot.ok);
  EXPECT_NE(forgot.json.find(R"("has_key":false)"), std::string::npos);
  EXPECT_NE(forgot.json.find(R"("ready":false)"), std::string::npos) << "openai without a key is not ready";
  EXPECT_EQ(stored().api_key, "");
  EXPECT_EQ(stored().name, "Бот") << "only the key is forgotten";
  // The key has to be gone from the saved file too, not just from memory.
  EXPECT_EQ(config_file().find("sk-secret"), std::string::npos);
  // The events are not cleared earlier in this test, so the zero covers reading the status as
  // well.
  EXPECT_EQ(device.shell().count("state-changed"), 0u) << "forgetting emits nothing";
}

TEST_F(AssistantCommands, SetAssistantMerges) {
  struct Case {
    std::string given;  // the "settings" object
    AssistantSettings expected;
    const char* why;
  };
  AssistantSettings base;
  base.api_key = "old-key";
  // Each expected value is the base plus the named changes, so the old key is expected to survive
  // wherever a change does not replace it. The parameter is auto because each lambda has its own
  // type.
  auto with = [&](auto change) {
    AssistantSettings s = base;
    change(s);
    return s;
  };
  // The name takes 48 bytes, so a limit counted in bytes would cut it to 12 letters.
  std::string name24;
  for (int i = 0; i < 24; ++i) name24 += "я";
  // The long Latin name has 30 characters after trimming, and the first 24 end at "x". Cutting
  // before trimming would spend two places on the leading blanks and end at "v". The key is
  // trimmed while the tool, model and URL keep their blanks. A blank name gives the base again,
  // whose name is the default.
  const Case cases[] = {
      {R"({"mode":"api","provider":"openai","api_key":""})", with([](auto& s) { s.mode = "api"; s.provider = "openai"; }),
       "an empty key keeps the stored one"},
      {R"({"mode":"api","api_key":"   "})", with([](auto& s) { s.mode = "api"; }), "a blank key keeps the stored one"},
      {R"({"provider":"anthropic"})", with([](auto& s) { s.provider = "anthropic"; }),
       "a missing key keeps it; a missing mode is account"},
      {R"({"mode":"api","api_key":"  new  "})", with([](auto& s) { s.mode = "api"; s.api_key = "new"; }),
       "a new key is stored trimmed"},
      {R"({"cli":" claude ","model":" m ","base_url":" u ","extra":1})",
       with([](auto& s) { s.cli = " claude "; s.model = " m "; s.base_url = " u "; }),
       "other fields are stored as given; unknown keys ignored"},
      {R"({"name":"   "})", base, "a blank name is ИИ"},
      {R"({"name":"  abcdefghijklmnopqrstuvwxyz1234  "})", with([](auto& s) { s.name = "abcdefghijklmnopqrstuvwx"; }),
       "30 characters keep the first 24, counted after trimming"},
      {R"({"name":")" + name24 + R"("})", with([&](auto& s) { s.name = name24; }), "24 Cyrillic letters stay whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Restoring the base and clearing the events keeps the cases independent, so each one must
    // emit exactly one event of its own.
    store(base);
    device.shell().clear();
    auto a = device.call("set_assistant", R"({"settings":)" + c.given + "}");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(stored(), c.expected);
    EXPECT_EQ(a.json.find("old-key"), std::string::npos);
    EXPECT_EQ(device.shell().count("state-changed"), 1u);
    // The saved file is read back with the product's own parser, so the check does not depend on
    // how the JSON is laid out.
    auto on_disk = app::storage::deserialize_config(config_file());
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->assistant, c.expected) << "saved to config.json";
  }
}

TEST_F(AssistantCommands, UnreadableSettingsChangeNothing) {
  AssistantSettings s;
  s.api_key = "kept";
  store(s);
  device.shell().clear();
  // The three inputs are a null and a number where text belongs, and a null in place of the whole
  // object. Each has to be refused as a whole, with the stored settings left as they were.
  for (const char* given : {R"({"settings":{"name":null}})", R"({"settings":{"mode":5}})", R"({"settings":null})"}) {
    SCOPED_TRACE(given);
    auto a = device.call("set_assistant", given);
    EXPECT_FALSE(a.ok);
    // The error is itself a JSON string, so it begins with a quote. Only its start is compared,
    // which leaves the parser's detail open.
    EXPECT_EQ(a.json.rfind("\"invalid args `settings` for command `set_assistant`", 0), 0u) << a.json;
    EXPECT_EQ(stored(), s);
  }
  EXPECT_EQ(device.shell().count("state-changed"), 0u);
}

TEST_F(AssistantCommands, ReadinessRule) {
  put_tool(bin, "claude", "echo hi");
  // The rule gets its environment as an argument and does not use the one set in the constructor.
  // The tools' folder is enough because the tool is only looked up here, not run.
  const assistant::CliEnvironment env{bin.string(), {}, {}};
  auto make = [](const char* mode, const char* cli, const char* provider, const char* key, const char* base) {
    AssistantSettings s;
    s.mode = mode;
    s.cli = cli;
    s.provider = provider;
    s.api_key = key;
    s.base_url = base;
    return s;
  };
  struct Case {
    AssistantSettings settings;
    bool ready;
    const char* why;
  };
  // The values are mode, tool, provider, key and base URL. Settings of the unused path do not
  // help: account without a tool is not ready although its custom provider has a URL, and openai
  // without a key is not ready although a URL is given.
  const Case cases[] = {
      {make("account", "claude", "openrouter", "", ""), true, "an installed tool"},
      {make("account", "", "custom", "k", "u"), false, "account without a tool"},
      {make("account", "gemini", "openrouter", "k", ""), false, "a tool that is not installed"},
      {make("account", "bash", "openrouter", "k", ""), false, "a tool other than the three"},
      {make("api", "", "custom", "", "http://h"), true, "custom needs a base URL, no key"},
      {make("api", "", "custom", "k", ""), false, "custom without a base URL"},
      {make("api", "", "openai", "", "http://h"), false, "openai without a key"},
      {make("API", "claude", "openrouter", "k", ""), true, "any mode but account is the HTTP path"},
      {make("Account", "", "openrouter", "", ""), false, "mode compared exactly: Account is the HTTP path, no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(assistant::assistant_ready(c.settings, env), c.ready);
  }
}

TEST_F(AssistantCommands, GroupSwitch) {
  app::storage::Group g;
  g.id = "g1";
  g.name = "Группа";
  g.key = std::string(44, 'A');
  device.state().config.lock()->groups.push_back(g);

  auto on = device.call("set_group_assistant", R"({"groupId":"g1","enabled":true})");
  ASSERT_TRUE(on.ok);
  EXPECT_EQ(on.json, "null");
  // The temporary lock lasts until the end of the full expression, so the pointer into the
  // configuration is still protected when the flag is read.
  EXPECT_TRUE(app::storage::find_group(*device.state().config.lock(), "g1")->assistant);

  // With the file removed, finding it again below proves that the second command saved.
  fs::remove(device.data() / "config.json");
  device.shell().clear();
  // The unknown id comes with false while g1 is switched on, so a command that changed the wrong
  // group would be noticed.
  auto unknown = device.call("set_group_assistant", R"({"groupId":"nope","enabled":false})");
  ASSERT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.json, "null");
  EXPECT_TRUE(app::storage::find_group(*device.state().config.lock(), "g1")->assistant) << "no group changed";
  EXPECT_TRUE(fs::exists(device.data() / "config.json")) << "saved in either case";
  EXPECT_EQ(device.shell().count("state-changed"), 1u) << "emitted in either case";
}

TEST_F(AssistantCommands, KeyPages) {
  struct Case {
    std::string provider;
    bool opens;
    const char* why;
  };
  const Case cases[] = {
      {"openrouter", true, "a known provider"},
      {"anthropic", true, "a known provider"},
      {"openai", true, "a known provider"},
      {"gemini", true, "a known provider"},
      {"custom", false, "custom has no page"},
      {"OpenAI", false, "ids in other letter case are unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Clearing has to empty the list of opened pages as well as the events, or the second known
    // provider would find two entries instead of one.
    device.shell().clear();
    auto a = device.call("open_key_page", R"({"provider":")" + c.provider + R"("})");
    if (c.opens) {
      EXPECT_TRUE(a.ok);
      ASSERT_EQ(device.shell().opened().size(), 1u);
      // Only the scheme is checked, so a provider's page can move without breaking the test.
      EXPECT_EQ(device.shell().opened()[0].rfind("https://", 0), 0u);
    } else {
      EXPECT_EQ(a, (CommandAnswer{false, json_text("unknown provider")}));
      EXPECT_TRUE(device.shell().opened().empty());
    }
  }
}

TEST_F(AssistantCommands, TestCommand) {
  AssistantSettings s;
  s.mode = "account";
  s.cli = "claude";
  store(s);
  // The settings name a tool, but nothing is installed yet, so the command refuses before running
  // anything.
  EXPECT_EQ(device.call("test_assistant"), (CommandAnswer{false, json_text("ассистент не настроен")}));

  // The prompt reaches the tool after the system prompt; the output comes
  // back untrimmed.
  put_tool(bin, "claude", "grep -c 'Test message from the settings screen' ; echo '  '");
  // grep -c prints the number of matching lines, here 1, and the echo adds a line of two blanks,
  // which gives "1\n  \n". The tool was installed after the first call and is found at once, so
  // the earlier miss is not remembered.
  EXPECT_EQ(device.call("test_assistant"), (CommandAnswer{true, json_text("1\n  \n")}));
}

TEST(AssistantMention, Table) {
  struct Case {
    std::string text;
    std::string name;
    bool mention;
    const char* why;
  };
  // A word counts only when no letter or digit touches it on either side. In "x@ии @ии" the first
  // @ follows a letter, so the search has to go on to the second. A blank name must be dropped,
  // because an empty word would match after a lone @. In the last case each two-byte letter
  // becomes three bytes in lower case, so positions in the lowered text do not fit the original.
  const Case cases[] = {
      {"@ИИ, привет", "ИИ", true, "upper case, a comma after the word"},
      {"как дела @AI?", "ИИ", true, "at the end of a sentence"},
      {"спроси @assistant", "ИИ", true, "the very last word"},
      {"x@ai", "ИИ", false, "a letter before the @"},
      {"@aibot", "ИИ", false, "a letter after the word"},
      {"@ассистенту", "ИИ", false, "a declined word is another word"},
      {"x@ии @ии", "ИИ", true, "every occurrence is tried"},
      {"1@ai", "ИИ", false, "a digit before the @"},
      {"@ai٣", "ИИ", false, "a non-ASCII digit after the word"},
      {"@мой бот, помоги", "Мой бот", true, "a name with a blank inside"},
      {"@бот, помоги", "Бот", true, "the name as a fifth word"},
      {"@Бот!", "  Бот  ", true, "the name trimmed and lower-cased"},
      {"@   привет", "   ", false, "a blank name adds no word"},
      {"no mention here", "ИИ", false, "nothing"},
      {"@\u0130\u0130", "i\u0307i\u0307", true, "full lower-casing changes the length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(assistant::mentions_assistant(c.text, c.name), c.mention) << c.text;
  }
}

TEST(AssistantAnswer, TextAndAuthor) {
  // The 9,000 letters take 18,000 bytes. Surrounding white space is removed before the cut, so it
  // does not use up any of the 8,000 characters.
  std::string long_answer;
  for (int i = 0; i < 9'000; ++i) long_answer += "ю";
  const std::string text = assistant::answer_text("  \n" + long_answer + "\n ");
  EXPECT_EQ(text, long_answer.substr(0, 16'000)) << "8,000 characters, not bytes";
  // An answer of nothing but white space becomes an ellipsis, so the chat does not get an empty
  // message.
  EXPECT_EQ(assistant::answer_text(" \n\t "), "…");
  EXPECT_EQ(assistant::answer_text(" hi "), "hi");

  auto settings = [](const char* mode, const char* cli, const char* provider, const char* model) {
    AssistantSettings s;
    s.mode = mode;
    s.cli = cli;
    s.provider = provider;
    s.model = model;
    return s;
  };
  struct Case {
    AssistantSettings s;
    std::string author;
  };
  // In account mode the tool's display name is shown, and an unknown tool appears under its own
  // id. In the other mode the model is shown: trimmed, without the part before the slash, and
  // replaced by the provider's default when blank. custom has no default, so its brackets stay
  // empty.
  const Case cases[] = {
      {settings("account", "claude", "openrouter", ""), "ИИ (Claude Code)"},
      {settings("account", "gemini", "openrouter", ""), "ИИ (Gemini CLI)"},
      {settings("account", "codex", "openrouter", ""), "ИИ (Codex)"},
      {settings("account", "other", "openrouter", ""), "ИИ (other)"},
      {settings("api", "", "openrouter", ""), "ИИ (auto)"},
      {settings("api", "", "openai", " "), "ИИ (gpt-5)"},
      {settings("api", "", "custom", " org/model-x "), "ИИ (model-x)"},
      {settings("api", "", "custom", ""), "ИИ ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.author);
    EXPECT_EQ(assistant::answer_author(c.s), c.author);
  }
}

// The transcript: the newest 30 records, file lines, the speaker from the
// author, this device's name or the user's alias for the sender.
TEST_F(AssistantCommands, Transcript) {
  auto& state = device.state();
  {
    // The inner block releases the configuration lock before anything else needs it.
    auto config = state.config.lock();
    app::storage::Group g;
    g.id = "g";
    g.name = "Семья";
    g.key = std::string(44, 'A');
    config->groups.push_back(g);
    config->aliases["other-device"] = "Мама";
  }
  // Even numbers come from this device and odd ones from the other. The other device calls itself
  // "Телефон", which must not show up in the prompt because the user's alias takes its place. The
  // times rise with the number, so the order is unambiguous.
  auto record = [&](int i, std::string text, std::optional<std::string> file, std::optional<std::string> author) {
    app::chat::ChatRecord r;
    r.id = "r" + std::to_string(i);
    r.device_id = i % 2 == 0 ? state.me.id : "other-device";
    r.device_name = i % 2 == 0 ? state.me.name : "Телефон";
    r.text = std::move(text);
    r.file_name = std::move(file);
    r.author = std::move(author);
    r.created_at = 1'000 + static_cast<std::uint64_t>(i);
    return r;
  };
  {
    // The store's lock ends with this block, before the prompt is built from the same store.
    auto store = app::chat::chat_store(state).lock();
    // These 96 records and the four below make 100, so the newest 30 are numbers 70 to 99.
    for (int i = 0; i < 96; ++i) app::chat::append_chat_record(*store, "g", record(i, "old " + std::to_string(i), {}, {}));
    app::chat::append_chat_record(*store, "g", record(96, "", std::string("photo.png"), {}));
    app::chat::append_chat_record(*store, "g", record(97, "see", std::string("photo.png"), {}));
    // A record with neither text nor file gives no line but still takes one of the 30 places. The
    // prompt therefore has 29 lines and starts at 70, not at 69.
    app::chat::append_chat_record(*store, "g", record(98, "", {}, {}));
    // The number is odd, so the sender's alias would be "Мама"; the author given here has to win
    // over it.
    app::chat::append_chat_record(*store, "g", record(99, "@ИИ что тут?", {}, std::string("Агент")));
  }
  const std::string prompt = assistant::build_chat_prompt(device.app().handle(), "g", "Семья", "ИИ");
  const std::string me = state.me.name;
  std::string expected = "Chat «Семья», recent messages (oldest first):\n\n";
  for (int i = 70; i < 96; ++i) {
    expected += (i % 2 == 0 ? me : std::string("Мама")) + ": old " + std::to_string(i) + "\n";
  }
  expected += me + ": [файл: photo.png]\n";
  expected += "Мама: see [файл: photo.png]\n";
  expected += "Агент: @ИИ что тут?\n\nAnswer the last message addressed to @ИИ.";
  EXPECT_EQ(prompt, expected);
}

}  // namespace
}  // namespace qf::test
