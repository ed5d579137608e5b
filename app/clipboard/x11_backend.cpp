#include "app/clipboard/x11_backend.h"

#include <string>

#include "app/clipboard/formats.h"
#include "app/platform/x11_formats.h"
#include "core/text/unicode.h"

namespace qf::app::clipboard {

namespace x11 = platform::x11;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The desktop's markers that stand for the format of the same name, read
// and served unchanged.
constexpr std::pair<ClipFormat, std::string_view> kMarkers[] = {
    {ClipFormat::kExcludeFromMonitor, x11::kExcludeFromMonitor},
    {ClipFormat::kViewerIgnore, x11::kViewerIgnore},
    {ClipFormat::kCanIncludeInHistory, x11::kCanIncludeInHistory},
    {ClipFormat::kCanUploadToCloud, x11::kCanUploadToCloud},
};

}  // namespace

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::connect(const X11ClipboardOptions& options) {
  auto selection = platform::X11Selection::connect(options);
  if (!selection) return selection.error();
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(*selection)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<platform::X11Selection> selection) : selection_(std::move(selection)) {}

std::uint32_t X11Clipboard::sequence_number() { return selection_->sequence_number(); }

bool X11Clipboard::try_open() {
  if (open_ || !selection_->learn_offer()) return false;
  open_ = true;
  return true;
}

void X11Clipboard::close() {
  // What was set while open is whole now: requests that came since the
  // empty() that took the selection are answered.
  selection_->publish();
  open_ = false;
}

bool X11Clipboard::hinted_secret() {
  const std::uint64_t offer = selection_->offer_serial();
  if (!hint_ || hint_->first != offer) {
    auto hint = selection_->fetch(x11::kPasswordManagerHint);
    // A hint we cannot read is taken as private: better skip one copy than
    // send a password.
    hint_.emplace(offer, !hint || x11::is_secret_hint(as_text(*hint)));
  }
  return hint_->second;
}

bool X11Clipboard::has_format(ClipFormat format) {
  if (!selection_->learn_offer()) return false;
  if (selection_->owned()) return held_.contains(format);
  auto offers = [this](std::string_view target) { return selection_->offers(target); };
  switch (format) {
    case ClipFormat::kFileList:
      return offers(x11::kUriList) || offers(x11::kGnomeCopiedFiles);
    case ClipFormat::kText:
      return offers(x11::kUtf8String) || offers(x11::kTextPlainUtf8);
    case ClipFormat::kPng:
      return offers(x11::kPng);
    case ClipFormat::kDibV5:
      return offers(x11::kBmp);
    case ClipFormat::kPreferredDropEffect:
      return offers(x11::kGnomeCopiedFiles);
    case ClipFormat::kViewerIgnore:
      return offers(x11::kViewerIgnore);
    case ClipFormat::kCanIncludeInHistory:
      return offers(x11::kCanIncludeInHistory);
    case ClipFormat::kCanUploadToCloud:
      return offers(x11::kCanUploadToCloud);
    case ClipFormat::kExcludeFromMonitor:
      if (offers(x11::kExcludeFromMonitor)) return true;
      return offers(x11::kPasswordManagerHint) && hinted_secret();
  }
  return false;
}

std::optional<Bytes> X11Clipboard::read_foreign(ClipFormat format) {
  auto offers = [this](std::string_view target) { return selection_->offers(target); };
  auto fetch_if_offered = [&](std::string_view target) {
    return offers(target) ? selection_->fetch(target) : std::nullopt;
  };
  switch (format) {
    case ClipFormat::kFileList: {
      std::vector<std::string> paths;
      if (offers(x11::kUriList)) {
        auto v = selection_->fetch(x11::kUriList);
        if (!v) return std::nullopt;
        paths = x11::paths_from_uri_list(as_text(*v));
      } else if (offers(x11::kGnomeCopiedFiles)) {
        auto v = selection_->fetch(x11::kGnomeCopiedFiles);
        if (!v) return std::nullopt;
        paths = x11::paths_from_gnome_copied_files(as_text(*v));
      } else {
        return std::nullopt;
      }
      return build_drop_files(paths);
    }
    case ClipFormat::kText: {
      const std::string_view target = offers(x11::kUtf8String)     ? x11::kUtf8String
                                      : offers(x11::kTextPlainUtf8) ? x11::kTextPlainUtf8
                                                                    : std::string_view();
      if (target.empty()) return std::nullopt;
      auto v = selection_->fetch(target);
      if (!v) return std::nullopt;
      return utf8_to_utf16le_block(text::to_valid_utf8(as_text(*v)));
    }
    case ClipFormat::kPng:
      return fetch_if_offered(x11::kPng);
    case ClipFormat::kDibV5: {
      auto v = fetch_if_offered(x11::kBmp);
      if (!v) return std::nullopt;
      return x11::dib_from_bmp(*v);
    }
    case ClipFormat::kPreferredDropEffect: {
      auto v = fetch_if_offered(x11::kGnomeCopiedFiles);
      if (!v) return std::nullopt;
      return Bytes{static_cast<std::uint8_t>(x11::is_cut(as_text(*v)) ? 2 : 1), 0, 0, 0};
    }
    case ClipFormat::kExcludeFromMonitor:
      if (offers(x11::kExcludeFromMonitor)) return selection_->fetch(x11::kExcludeFromMonitor);
      return has_format(format) ? std::optional<Bytes>(as_bytes(x11::kSecretHint)) : std::nullopt;
    case ClipFormat::kViewerIgnore:
      return fetch_if_offered(x11::kViewerIgnore);
    case ClipFormat::kCanIncludeInHistory:
      return fetch_if_offered(x11::kCanIncludeInHistory);
    case ClipFormat::kCanUploadToCloud:
      return fetch_if_offered(x11::kCanUploadToCloud);
  }
  return std::nullopt;
}

std::optional<Bytes> X11Clipboard::get(ClipFormat format) {
  if (!open_ || !selection_->learn_offer()) return std::nullopt;
  if (selection_->owned()) {
    auto it = held_.find(format);
    if (it == held_.end()) return std::nullopt;
    return it->second;
  }
  return read_foreign(format);
}

bool X11Clipboard::empty() {
  // Taking the selection resets what we hold (reset()) before any request
  // can reach the new ownership, and counts our own owner change.
  return open_ && selection_->take(*this);
}

bool X11Clipboard::set(ClipFormat format, Bytes data) {
  if (!open_ || !selection_->owned()) return false;
  held_[format] = std::move(data);
  return true;
}

std::vector<std::string_view> X11Clipboard::targets() const {
  std::vector<std::string_view> out;
  for (const auto& [format, data] : held_) {
    switch (format) {
      case ClipFormat::kFileList:
        out.push_back(x11::kUriList);
        out.push_back(x11::kGnomeCopiedFiles);
        break;
      case ClipFormat::kText:
        out.push_back(x11::kUtf8String);
        out.push_back(x11::kTextPlainUtf8);
        break;
      case ClipFormat::kPng:
        out.push_back(x11::kPng);
        break;
      case ClipFormat::kDibV5:
        out.push_back(x11::kBmp);
        break;
      case ClipFormat::kExcludeFromMonitor:
        out.push_back(x11::kExcludeFromMonitor);
        out.push_back(x11::kPasswordManagerHint);
        break;
      case ClipFormat::kViewerIgnore:
        out.push_back(x11::kViewerIgnore);
        break;
      case ClipFormat::kCanIncludeInHistory:
        out.push_back(x11::kCanIncludeInHistory);
        break;
      case ClipFormat::kCanUploadToCloud:
        out.push_back(x11::kCanUploadToCloud);
        break;
      case ClipFormat::kPreferredDropEffect:
        break;  // told through "x-special/gnome-copied-files"
    }
  }
  return out;
}

std::optional<Bytes> X11Clipboard::value(std::string_view target) const {
  auto held = [&](ClipFormat f) -> const Bytes* {
    auto it = held_.find(f);
    return it == held_.end() ? nullptr : &it->second;
  };
  if (target == x11::kUtf8String || target == x11::kTextPlainUtf8) {
    const Bytes* block = held(ClipFormat::kText);
    if (block == nullptr) return std::nullopt;
    std::string text = utf16le_block_to_utf8(*block);
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return as_bytes(text);
  }
  if (target == x11::kUriList || target == x11::kGnomeCopiedFiles) {
    const Bytes* block = held(ClipFormat::kFileList);
    if (block == nullptr) return std::nullopt;
    auto parsed = parse_drop_files(*block);
    if (!parsed) return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& p : *parsed) paths.push_back(p.string());
    if (target == x11::kUriList) return as_bytes(x11::uri_list(paths));
    const Bytes* effect = held(ClipFormat::kPreferredDropEffect);
    const bool cut = effect != nullptr && read_le32(*effect) == 2u;
    return as_bytes(x11::gnome_copied_files(paths, cut));
  }
  if (target == x11::kPng) {
    const Bytes* png = held(ClipFormat::kPng);
    if (png == nullptr) return std::nullopt;
    return *png;
  }
  if (target == x11::kBmp) {
    const Bytes* dib = held(ClipFormat::kDibV5);
    if (dib == nullptr) return std::nullopt;
    return x11::bmp_from_dib(*dib);
  }
  if (target == x11::kPasswordManagerHint) {
    if (held(ClipFormat::kExcludeFromMonitor) == nullptr) return std::nullopt;
    return as_bytes(x11::kSecretHint);
  }
  for (const auto& [format, name] : kMarkers) {
    if (target != name) continue;
    const Bytes* v = held(format);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  return std::nullopt;
}

long X11Clipboard::last_error() { return selection_->last_error(); }
void X11Clipboard::pause(std::chrono::milliseconds wait) { selection_->pause(wait); }
int X11Clipboard::event_fd() { return selection_->event_fd(); }
bool X11Clipboard::process_events() { return selection_->process_events(); }
bool X11Clipboard::owns_selection() { return selection_->owns_selection(); }
unsigned X11Clipboard::conversions_asked() const { return selection_->conversions_asked(); }

}  // namespace qf::app::clipboard
