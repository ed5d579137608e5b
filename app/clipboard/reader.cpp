#include "app/clipboard/reader.h"

#include <variant>

#include "app/clipboard/formats.h"
#include "app/image/image.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::clipboard {
namespace {

constexpr int kReadOpenAttempts = 6;
constexpr std::chrono::milliseconds kReadOpenWait{5};

spdlog::logger& logger() { return qf::log::get("clipboard"); }

Error occupied() { return Error::conflict(std::string(kReadOccupied)); }

std::optional<std::vector<std::filesystem::path>> read_file_list(ClipboardBackend& b) {
  OpenGuard guard(b);
  auto block = b.get(ClipFormat::kFileList);
  if (!block) return std::nullopt;
  return parse_drop_files(*block);
}

std::optional<std::string> read_text(ClipboardBackend& b) {
  OpenGuard guard(b);
  if (!b.has_format(ClipFormat::kText)) return std::nullopt;
  auto block = b.get(ClipFormat::kText);
  if (!block) return std::nullopt;
  std::string text = utf16le_block_to_utf8(*block);
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  if (!text::is_valid_utf8(text)) {
    logger().debug("get_text: {}", "text is not valid UTF-8");
    return std::nullopt;
  }
  return text;
}

// What the clipboard's picture is: PNG bytes to take as they are, or a
// decoded bitmap still to be encoded as PNG.
using FoundPicture = std::variant<image::PngImage, image::Image>;

// The picture on the clipboard, none when there is no picture, or the reason
// it cannot be taken. "PNG" bytes are kept unchanged once their header
// passes the decoder's checks; no pixel of them is decoded here, nor of a
// bitmap: another program's bytes are decoded where a fault reaches nothing.
Result<std::optional<FoundPicture>> read_picture(ClipboardBackend& b, const BitmapDecoder& decode_bitmap) {
  OpenGuard guard(b);
  const bool png = b.has_format(ClipFormat::kPng);
  if (!png && !b.has_format(ClipFormat::kDibV5)) return std::optional<FoundPicture>{};
  auto bytes = b.get(png ? ClipFormat::kPng : ClipFormat::kDibV5);
  if (!bytes) return Error::io(png ? "cannot fetch the PNG data" : "cannot fetch the bitmap data");
  if (png) {
    auto accepted = image::accept_png(std::move(*bytes));
    if (!accepted) return accepted.error();
    return std::optional<FoundPicture>(std::move(*accepted));
  }
  if (!decode_bitmap) return Error::unsupported("no picture decoder for a bitmap");
  auto decoded = decode_bitmap(*bytes);
  if (!decoded) return decoded.error();
  return std::optional<FoundPicture>(std::move(*decoded));
}

}  // namespace

ReadOutcome read_clipboard(ClipboardBackend& backend, const BitmapDecoder& decode_bitmap) {
  if (!backend.open(kReadOpenAttempts, kReadOpenWait)) return occupied();
  if (auto files = read_file_list(backend); files && !files->empty()) {
    return std::optional<ClipContent>(ClipFileList{std::move(*files)});
  }

  if (!backend.open(kReadOpenAttempts, kReadOpenWait)) return occupied();
  if (auto text = read_text(backend); text && !text->empty()) {
    return std::optional<ClipContent>(ClipText{std::move(*text)});
  }

  if (!backend.open(kReadOpenAttempts, kReadOpenWait)) return occupied();
  auto picture = read_picture(backend, decode_bitmap);
  if (!picture) {
    logger().debug("get_image: {}", picture.error().detail());
    return std::optional<ClipContent>{};
  }
  if (!picture->has_value()) return std::optional<ClipContent>{};
  if (auto* bitmap = std::get_if<image::Image>(&**picture)) {
    auto png = image::normalize_to_png(std::move(*bitmap));
    if (!png) return png.error();
    return std::optional<ClipContent>(ClipPicture{std::move(png->png), png->width, png->height});
  }
  auto& png = std::get<image::PngImage>(**picture);
  return std::optional<ClipContent>(ClipPicture{std::move(png.png), png.width, png.height});
}

bool is_concealed_clipboard(ClipboardBackend& backend) {
  if (backend.has_format(ClipFormat::kExcludeFromMonitor)) return true;
  if (backend.has_format(ClipFormat::kViewerIgnore)) return true;

  // The value of a marker, or none when it cannot be read; concealed (true)
  // when the clipboard cannot even be opened to look.
  auto marker = [&](ClipFormat f, bool& unopenable) -> std::optional<std::uint32_t> {
    if (!backend.try_open()) {
      unopenable = true;
      return std::nullopt;
    }
    OpenGuard guard(backend);
    auto block = backend.get(f);
    if (!block) return std::nullopt;
    return read_le32(*block);
  };

  if (backend.has_format(ClipFormat::kCanIncludeInHistory)) {
    bool unopenable = false;
    auto v = marker(ClipFormat::kCanIncludeInHistory, unopenable);
    if (unopenable || v == 0u) return true;
  }
  if (!backend.has_format(ClipFormat::kCanUploadToCloud)) return false;
  bool unopenable = false;
  auto v = marker(ClipFormat::kCanUploadToCloud, unopenable);
  return unopenable || v == 0u;
}

}  // namespace qf::app::clipboard
