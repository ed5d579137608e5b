#include "app/clipboard/writer.h"

#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>

#include "app/clipboard/formats.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qf::app::clipboard {
namespace {

constexpr int kWriteAttempts = 10;
constexpr std::chrono::milliseconds kWriteRetryWait{50};
constexpr int kOpenAttempts = 6;
constexpr std::chrono::milliseconds kOpenWait{5};
constexpr int kDropOpenAttempts = 20;
constexpr std::chrono::milliseconds kDropOpenWait{10};
// How much of the script's output the report quotes.
constexpr std::size_t kReportOutputChars = 120;

Error unknown(std::string_view description) {
  return Error::io(std::string(kErrUnknownPrefix) + std::string(description));
}

WriteOutcome set_text_once(ClipboardBackend& b, const std::vector<std::uint8_t>& block) {
  if (!b.open(kOpenAttempts, kOpenWait)) return Error::conflict(std::string(kErrOccupied));
  OpenGuard guard(b);
  (void)b.empty();  // placing the text replaces the content anyway
  if (!b.set(ClipFormat::kText, block)) return unknown("Could not place the specified text to the clipboard");
  return {};
}

WriteOutcome set_image_once(ClipboardBackend& b, EncodedPicture& pic) {
  // An earlier attempt's failed set took the bitmap along (rare: another
  // program took the clipboard in between); it is not made again here.
  if (pic.dib.empty()) return unknown("SetClipboardData failed with error");
  if (!b.open(kOpenAttempts, kOpenWait)) return Error::conflict(std::string(kErrOccupied));
  OpenGuard guard(b);
  if (!b.empty()) return unknown(fmt::format("Failed to empty the clipboard. Got error code: {}", b.last_error()));
  if (!b.set(ClipFormat::kPng, pic.png)) return unknown("SetClipboardData failed with error");
  // The bitmap is as large as the picture's pixels: moved into the
  // clipboard, never copied.
  if (!b.set(ClipFormat::kDibV5, std::move(pic.dib))) return unknown("SetClipboardData failed with error");
  return {};
}

template <class Attempt>
WriteOutcome with_attempts(ClipboardBackend& b, Attempt attempt) {
  WriteOutcome last;
  for (int i = 1; i <= kWriteAttempts; ++i) {
    last = attempt();
    if (last) return last;
    b.pause(kWriteRetryWait);
  }
  return last;
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string debug_result(const Result<void>& r) { return r ? "Ok" : "Err(" + in_quotes(r.error().detail()) + ")"; }

std::string debug_runner(const Result<ScriptOutput>& r) {
  if (!r) return "Err(" + in_quotes(r.error().detail()) + ")";
  return fmt::format("Ok(success: {}, stdout: {})", r->success, in_quotes(text::first_chars(r->stdout_text, 1000)));
}

// Places the list as a DROPFILES block, plus "Preferred DropEffect" = copy.
Result<void> place_drop_files(ClipboardBackend& b, const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& p : paths) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(p, ec);
    texts.push_back(strip_verbatim_prefix(display_path(ec ? p : canonical)));
  }
  if (texts.empty()) return Error::invalid_argument("no files");
  auto block = build_drop_files(texts);
  if (!b.open(kDropOpenAttempts, kDropOpenWait, /*wait_after_last=*/true)) {
    return Error::conflict("clipboard occupied");
  }
  OpenGuard guard(b);
  (void)b.empty();
  Result<void> placed;
  if (!b.set(ClipFormat::kFileList, std::move(block))) placed = Error::io("SetClipboardData failed");
  (void)b.set(ClipFormat::kPreferredDropEffect, {1, 0, 0, 0});
  return placed;
}

WriteOutcome write_files(WriteEnv& env, const ClipFileList& files) {
  ClipboardBackend& b = env.backend;
  std::vector<std::string> texts;
  for (const auto& p : files.paths) texts.push_back(display_path(p));
  const std::string first = texts.empty() ? std::string() : texts.front();

  std::string base;
  std::string note;
  bool placed = false;
  if (env.run_script) {
    auto run = env.run_script(texts);
    placed = run && run->success && run->stdout_text.find("ok") != std::string::npos &&
             b.has_format(ClipFormat::kFileList);
    if (!placed) {
      qf::log::get("clipboard::platform").warn("SetFileDropList failed: {}", debug_runner(run));
      if (!run) {
        note = "NET err " + run.error().detail();
      } else {
        const std::string valid = text::to_valid_utf8(run->stdout_text);
        const std::string_view trimmed = text::trim_white_space(valid);
        note = fmt::format("NET {} «{}»", run->success, text::first_chars(trimmed, kReportOutputChars));
      }
    }
  } else {
    // No PowerShell on this platform: a list placed by a helper process
    // would vanish with it, so the list goes straight to the clipboard.
    note = "NET err powershell: not available";
  }
  if (placed) {
    base = "NET ok, CF_HDROP есть · " + first;
  } else {
    auto raw = place_drop_files(b, files.paths);
    base = fmt::format("{}; RAW {}, CF_HDROP {} · {}", note, debug_result(raw),
                       b.has_format(ClipFormat::kFileList) ? "есть" : "НЕТ", first);
  }

  bool all_there = true;
  for (const auto& p : files.paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) all_there = false;
  }
  env.report.set(fmt::format("{} · файл {}", base, all_there ? "на месте" : "НЕ НАЙДЕН"));
  return {};
}

}  // namespace

void FileCopyReport::set(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

std::string FileCopyReport::get() const {
  std::lock_guard lock(mu_);
  return text_;
}

void FileCopyReport::clear() { set({}); }

std::string strip_verbatim_prefix(std::string text) {
  if (text.starts_with(R"(\\?\UNC\)")) return R"(\\)" + text.substr(8);
  if (text.starts_with(R"(\\?\)")) return text.substr(4);
  return text;
}

WriteOutcome write_clip_content(WriteEnv& env, const ClipContent& content, EncodedPicture* encoded) {
  ClipboardBackend& b = env.backend;
  if (const auto* t = std::get_if<ClipText>(&content)) {
    auto block = utf8_to_utf16le_block(t->text);
    return with_attempts(b, [&]() -> WriteOutcome {
      if (!block) return unknown("Could not place the specified text to the clipboard");
      return set_text_once(b, *block);
    });
  }
  if (std::holds_alternative<ClipPicture>(content)) {
    if (encoded == nullptr) return Error::invalid_argument(std::string(kErrNotDecoded));
    EncodedPicture pic = std::move(*encoded);
    return with_attempts(b, [&] { return set_image_once(b, pic); });
  }
  return write_files(env, std::get<ClipFileList>(content));
}

}  // namespace qf::app::clipboard
