/*
 * Builds the devices the chat tests run on, fills their chats and reads back what they did. The
 * constructor sends a device's sounds to its capture, which sounds_heard later turns into names.
 * store_file_items gives a device items it already holds, while item_meta describes one as another
 * device would send it. The temporary base and the assistant hook are kept in the device's state,
 * so set them before the code that uses them runs.
 */
#include "chat_fixture.h"

#include "app/platform/private_dir.h"
#include "app/sounds/sound_commands.h"
#include "app/sounds/sounds.h"
#include "support/eventually.h"
#include "support/files.h"

namespace qf::test {

ChatDevice::ChatDevice(TestRuntime& rt, std::string id, std::string name, const TestClock& clock,
                       unsigned blocking_threads, app::transport::Timings timings)
    : device(rt, std::move(id), std::move(name), timings, clock.clock(), blocking_threads) {
  // The factory holds its own share of the capture, so a sink made later never depends on this
  // object's address.
  app::sounds::device_sounds(*device.state).set_sink_factory([c = capture] { return std::make_unique<CapturingSink>(c); });
  // Setup makes the chat folders of a device and gives its group layer the
  // chat's handlers; a bare TestDevice answers as a device without chats.
  std::filesystem::create_directories(device.folder.path() / "chat" / "files");
  app::chat::install(device.handle());
}

void store_file_items(ChatDevice& d, const TestClock& clock, int count, std::size_t base_bytes) {
  std::vector<app::chat::ChatRecord> records;
  for (int i = 0; i < count; ++i) {
    app::chat::ChatRecord r;
    r.id = "item-" + std::to_string(i);
    r.device_id = d.device.state->me.id;
    r.device_name = d.device.state->me.name;
    // Times rise by one per item from a second ago, which keeps the items in index order.
    r.created_at = clock.now->load() - 1000 + i;
    r.text = "file " + std::to_string(i);
    r.kind = "file";
    r.file_name = r.id + ".bin";
    const auto path = d.device.folder.path() / "chat" / "files" / *r.file_name;
    // Size and letter both follow the index, so mixed-up files show: with a base of 10, item 2 is
    // twelve 'c'.
    const std::string bytes(base_bytes + static_cast<std::size_t>(i), static_cast<char>('a' + i));
    write_file(path, bytes);
    r.file_path = path.string();
    r.file_size = bytes.size();
    records.push_back(r);
  }
  auto store = app::chat::chat_store(*d.device.state).lock();
  app::chat::load_chat(*store, "g").messages = std::move(records);
}

std::filesystem::path use_own_temp_base(TestDevice& device) {
  const std::filesystem::path base = device.folder / "tmp";
  std::filesystem::create_directories(base);
  device.state->module_state<app::platform::PrivateTempBase>().base = base;
  return base;
}

std::vector<std::string> sounds_heard(ChatDevice& d) {
  auto& player = app::sounds::device_sounds(*d.device.state).player(d.device.state->clock);
  // A sound still being played could be missing from the snapshot, so the player has to finish
  // first.
  EXPECT_TRUE(player.wait_idle(std::chrono::seconds(10)));
  // The volume is part of the samples compared below. If it was changed after a sound played, that
  // sound comes out as "?".
  const std::uint8_t volume = d.device.state->config.lock()->sounds.volume;
  std::vector<std::string> out;
  for (const auto& stream : d.capture->snapshot()) {
    std::string name = "?";
    for (const char* candidate : {"drop", "chime", "ask"}) {
      if (stream.samples == app::sounds::render_tones(app::sounds::builtin_tones(candidate), volume)) name = candidate;
    }
    out.push_back(name);
  }
  return out;
}

msg::ChatMeta item_meta(std::string id, std::uint64_t created_at, const msg::DeviceInfo& from,
                        std::uint64_t text_len) {
  // The checksum is left for the caller, since only the caller has the payload.
  msg::ChatMeta m;
  m.id = std::move(id);
  m.created_at = created_at;
  m.device_id = from.id;
  m.device_name = from.name;
  m.text_len = text_len;
  return m;
}

void record_assistant_calls(app::AppState& state, const std::shared_ptr<AssistantCalls>& calls) {
  app::chat::ChatHooks hooks;
  // The hook shares ownership of the record and copies both views into strings, so the calls can
  // be read after it returns.
  hooks.assistant_on_mention = [calls](app::AppHandle, std::string_view group_id, std::string_view text) {
    std::lock_guard lock(calls->mu);
    calls->calls.emplace_back(group_id, text);
  };
  app::chat::set_chat_hooks(state, std::move(hooks));
}

}  // namespace qf::test
