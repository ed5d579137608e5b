// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/,
// from the same fixtures the unit tests build: pictures from the image test
// fixtures, frames, messages and records from the product's own writers.
// Run by hand after a reader's format changed, then commit the files:
//   build-fuzz/fuzz/qf_fuzz_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/clipsync/history.h"
#include "app/image/fixtures.h"
#include "app/invitations/invitations.h"
#include "app/storage/config.h"
#include "core/crypto/sha256.h"
#include "core/protocol/frame.h"
#include "core/protocol/message_codec.h"
#include "core/protocol/records_codec.h"

namespace {

using namespace qf;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path g_root;

void put(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(g_root / target);
  std::ofstream(g_root / target / name, std::ios::binary) << bytes;
}
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  put(target, name, std::string(bytes.begin(), bytes.end()));
}
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

msg::DeviceInfo device() { return {"7b1f9a52-0c4e-4d1a-9a59-2f6c1e0d9b11", "PC", "linux", std::string(64, 'a')}; }

proto::Frame clip_frame(msg::ClipKind kind, const std::string& payload, std::vector<msg::ClipFile> files) {
  Bytes body(payload.begin(), payload.end());
  msg::ClipMeta meta{"c1", kind, 1700000000000, crypto::sha256_hex(body), {}, {}, std::move(files)};
  return {msg::Clip{device(), meta}, body};
}

std::vector<std::pair<std::string, proto::Frame>> frames() {
  return {
      {"hello", {msg::Hello{device(), 47845}, {}}},
      {"clip_text", clip_frame(msg::ClipKind::kText, "hello", {})},
      {"clip_files", clip_frame(msg::ClipKind::kFiles, "abcde", {{"a.txt", 2}, {"b.txt", 3}})},
      {"sealed", {msg::Sealed{"g1", "d1"}, Bytes(48, 0x11)}},
      {"ack", {msg::Ack{false, "no"}, {}}},
      {"pair_start", {msg::PairStart{device(), 1, "02ab"}, {}}},
      {"chat_batch", {msg::ChatBatch{device(), {msg::ChatMeta{"m1", 1, "d1", "PC", {}, 0, {}, 0, 0, {}, {}, "h",
                                                              {}, false, {}}}},
                      {}}},
      {"relay_nick_set", {msg::RelayNickSet{"x", "nick", "sp", "dh", {"d1"}, "dmF1bHQ=", 5, "sig", 7, 9}, {}}},
  };
}

void frame_seeds() {
  for (const auto& [name, frame] : frames()) {
    std::string json;
    (void)msg::serialize_message(frame.message, json);
    put("message_codec_fuzz", name + ".json", json);
    const std::string whole = text_of(*proto::encode_frame(frame));
    // The reader's choices come from the end: the option, the number of
    // chunks, their sizes.
    put("frame_fuzz", name, whole + std::string("\x05\x11\x03\x01", 4));
    // The seal target: associated data texts, the changed byte, the mode.
    put("sealed_fuzz", name, "g1\\ d1\\ " + whole + std::string("\x07\x00\x01", 3));
  }
  put("message_codec_fuzz", "array_form.json", std::string(R"(["probe",47845])"));
  put("message_codec_fuzz", "tag_last.json", std::string(R"({"port":1,"device":{"id":"d","name":"n","platform":"linux"},"type":"hello"})"));
  put("sealed_fuzz", "received", std::string(64, '\x42') + std::string("\x00", 1));
}

void image_seeds() {
  using namespace app::image::testing;
  const app::image::Image rgba = pattern(3, 2, true);
  put("image_fuzz", "rgba.png", test::png_of(rgba));
  put("image_fuzz", "palette_interlaced.png",
      make_png({.width = 4, .height = 4, .color_type = 3, .bit_depth = 2, .interlaced = true,
                .samples = Bytes(4, 0x1b), .palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}, .trns = {0, 128}}));
  put("image_fuzz", "grey16.png",
      make_png({.width = 2, .height = 1, .color_type = 0, .bit_depth = 16, .samples = {0, 1, 255, 254}}));
  put("image_fuzz", "baseline.jpg", make_jpeg(rgba));
  put("image_fuzz", "progressive.jpg", make_jpeg(rgba, true));
  put("image_fuzz", "cmyk.jpg", make_jpeg_samples(2, 1, 4, Bytes(8, 0x40), true));
  put("image_fuzz", "interlaced.gif", make_gif(2, 3, {255, 0, 0, 0, 0, 255}, {0, 1, 1, 0, 0, 1}, 1, true));
  const Bytes webp = make_webp(rgba);
  put("image_fuzz", "lossless.webp", webp);
  put("image_fuzz", "animated.webp", make_animated_webp(webp, 3, 2));
  put("image_fuzz", "sparse_animation.webp", make_sparse_animation(9, 9, 3));
  put("image_fuzz", "dibv5.bmp", *app::image::encode_bmp(rgba));
  put("image_fuzz", "header_only.png", png_head(70000, 70000));
  // The shapes that once told a walk of our own another size than the
  // decoder, and the chunks libpng is shown or not.
  const Bytes jpeg = make_jpeg(pattern(9, 7, false));
  put("image_fuzz", "restart_prefix.jpg", jpeg_behind_restart_prefix(jpeg));
  put("image_fuzz", "tem.jpg", jpeg_with_tem(jpeg));
  put("image_fuzz", "frame_past_screen.gif", make_gif_frame(1, 1, 9, 9));
  put("image_fuzz", "lossy_alpha.webp", make_lossy_webp(pattern(9, 7, true), 75));
  auto chunk_data = [](std::initializer_list<std::uint8_t> head, const Bytes& stream) {
    Bytes data(head);
    data.insert(data.end(), stream.begin(), stream.end());
    return data;
  };
  const Bytes png = test::png_of(rgba);
  put("image_fuzz", "profile.png",
      with_chunk_after(png, "IHDR", png_chunk("iCCP", chunk_data({'i', 'c', 'c', 0, 0}, zlib_stream(icc_header(600), 468)))));
  put("image_fuzz", "text.png",
      with_chunk_after(png, "IHDR", png_chunk("zTXt", chunk_data({'k', 0, 0}, zlib_stream({}, 100000)))));

  put("dib_fuzz", "dibv5", *app::image::encode_dibv5(rgba));
  // Hand-built headers as the bitmap tests build them: 40 bytes, then the
  // palette, then the pixels.
  auto dib = [](std::int32_t w, std::int32_t h, std::uint16_t bpp, std::uint32_t compression, const Bytes& palette,
                const Bytes& pixels) {
    Bytes out;
    for (std::uint32_t v : {40u, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}) put_le32(out, v);
    put_le16(out, 1);
    put_le16(out, bpp);
    for (std::uint32_t v : {compression, static_cast<std::uint32_t>(pixels.size()), 0u, 0u,
                            static_cast<std::uint32_t>(palette.size() / 4), 0u}) {
      put_le32(out, v);
    }
    out.insert(out.end(), palette.begin(), palette.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
  };
  const Bytes palette4 = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
  put("dib_fuzz", "rle8", dib(4, 2, 8, 1, palette4, {1, 2, 0, 3, 1, 3, 0, 0, 0, 0, 0, 2, 2, 0, 2, 1, 0, 1}));
  put("dib_fuzz", "rle4", dib(4, 1, 4, 2, palette4, {1, 0x00, 0, 3, 0x12, 0x30, 0, 1}));
  put("dib_fuzz", "rle8_clipped", dib(2, 1, 8, 1, palette4, {200, 3, 0, 1}));
  put("dib_fuzz", "rgb24_top_down", dib(2, -2, 24, 0, {}, Bytes(16, 0x7f)));
  put("dib_fuzz", "pal1", dib(9, 1, 1, 0, {0, 0, 0, 0, 255, 255, 255, 0}, {0xA5, 0x80, 0, 0}));
  put("dib_fuzz", "bitfields16", dib(2, 1, 16, 3, {0, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0}, Bytes(4, 0x5a)));
}

void record_seeds() {
  app::storage::Config config = app::storage::default_config_for_host("desk");
  app::storage::Member member{"d2", "Ноутбук", "linux", {"192.168.1.5:47845"}, std::string(64, 'b')};
  app::storage::Group group{"g1", "Дом", std::string(43, 'A') + "=", true, false, 1700000000000, {member}, false,
                       false, false, std::nullopt};
  put("invitation_fuzz", "object.json", app::invitations::serialize_invitation({group, member}));
  put("invitation_fuzz", "array.json", std::string(R"([{"id":"g","name":"n","key":"k","members":[]},{"id":"d","name":"n"}])"));
  config.groups.push_back(group);
  put("config_fuzz", "config.json", app::storage::serialize_config(config));

  std::vector<app::clipsync::HistoryEntry> entries = {
      {"h1", "text", "hello", "hello", std::nullopt, std::nullopt, std::nullopt, 5, "local", "PC", 1},
      {"h2", "image", std::nullopt, "3×2", "data:image/png;base64,iVBORw0KGgo=", 3, 2, 70, "remote", "Ноутбук", 2},
      {"h3", "files", "/tmp/a\n/tmp/b", "a, b", std::nullopt, std::nullopt, std::nullopt, 9, "local", "PC", 3},
  };
  put("history_fuzz", "history.json", app::clipsync::serialize_history(entries));

  auto files = clip_frame(msg::ClipKind::kFiles, "abcde", {{"a.txt", 2}, {"../a.txt", 1}, {"c\\d.", 2}});
  put("clip_files_fuzz", "files.json", msg::clip_meta_record().to_compact(std::get<msg::Clip>(files.message).meta));
}

// Lines of the control channel and of the tool server; the number of pieces
// and their sizes come from the end.
void line_seeds() {
  const std::string cuts("\x05\x11\x03", 3);
  put("control_line_fuzz", "requests",
      std::string(R"({"token":"t0k","method":"get_state","params":{"a":[1,"x"]}})") + "\r\n" +
          R"({"method":"fail","token":"t0k"})" + "\n" + R"({"token":"nope","method":"x"})" + "\n" + "{bad\n" +
          R"(["t0k","m",null])" + cuts);
  // Faults of meaning with a fault of the text after them, fields given
  // twice or as the wrong kind, an escaped key, parameters that are null:
  // where the request reader, which builds no parameters before the token
  // is checked, must still say what the whole line read as a tree says.
  put("control_line_fuzz", "faults",
      std::string(R"({"token":5,"method":"a","x":tru})") + "\n" + R"({"token":"t0k","token":"t0k","method":"a"})" +
          "\n" + R"({"tok\u0065n":"t0k","method":"a","params":null})" + "\n" +
          R"({"params":[1,{"a":"\u00e9"}],"params":2,"token":"t0k","method":"a"})" + "\n" +
          R"({"method":{},"token":"t0k"})" + "\n" + R"("text")" + "\n" + R"({"method":"a"})" + cuts);
  // Texts longer than a fault quotes, the cut falling among escapes and
  // characters of several bytes.
  std::string long_text = "\"";
  for (int i = 0; i < 60; ++i) long_text += i % 7 == 0 ? "\\u00e9" : "x";
  for (int i = 0; i < 8; ++i) long_text += i % 2 == 0 ? "\\ud83d\\ude00" : "\u00e9\\\\";
  put("control_line_fuzz", "long_text", long_text + "\"\n" + long_text + "\\q\"" + cuts);
  put("control_line_fuzz", "not_utf8", std::string(R"({"token":"t0k","method":"a"})") + "\n\xff\n" + cuts);
  put("control_line_fuzz", "http",
      std::string(R"({"token":"t0k","method":"a"})") + "\nPOST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n{}" + cuts);
  put("mcp_line_fuzz", "session",
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"c"}}})") +
          "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n \t\n" +
          R"({"jsonrpc":"2.0","id":"2","method":"tools/list"})" + "\r\n" +
          R"([{"jsonrpc":"2.0","id":3,"method":"ping"},{"jsonrpc":"2.0","id":4,"method":"nope"}])" + "\n" +
          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"marlicot_status","arguments":{}}})" +
          "\n{\n" + cuts);
}

// Hand-overs as a later start writes them: a count, then each argument and
// the working folder as a 32-bit big-endian length and UTF-8 bytes.
void hand_over_seeds() {
  auto message = [](const std::vector<std::string>& args, const std::string& dir) {
    Bytes out;
    app::image::testing::put_be32(out, static_cast<std::uint32_t>(args.size()));
    auto text = [&out](const std::string& t) {
      app::image::testing::put_be32(out, static_cast<std::uint32_t>(t.size()));
      out.insert(out.end(), t.begin(), t.end());
    };
    for (const auto& a : args) text(a);
    text(dir);
    return out;
  };
  put("single_instance_fuzz", "show", message({"--show"}, "/home/user"));
  put("single_instance_fuzz", "files", message({"--mcp", "Файл.txt", ""}, "/tmp/папка"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  frame_seeds();
  image_seeds();
  record_seeds();
  line_seeds();
  hand_over_seeds();
  return 0;
}
