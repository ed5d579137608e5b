#include "app/platform/powershell.h"

#include <cstdint>

#include "app/platform/process.h"
#include "core/log/log.h"

namespace qf::platform {
namespace {

// PowerShell's answers here are a few lines; the cap only guards memory
// against a runaway script.
constexpr std::size_t kMaxStdout = 16u << 20;

constexpr char32_t kReplacement = 0xFFFD;

// Calls emit(code point) for each character of `bytes`, with one U+FFFD for
// each maximal invalid subsequence (the replacement rule Unicode recommends).
template <class Emit>
void decode_utf8(std::string_view bytes, Emit&& emit) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      emit(static_cast<char32_t>(b));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lower = 0xA0;  // overlong
      if (b == 0xED) upper = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lower = 0x90;  // overlong
      if (b == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
      emit(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n || s[j] < lower || s[j] > upper) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3F);
      lower = 0x80;
      upper = 0xBF;
    }
    emit(ok ? cp : kReplacement);
    i = j;
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16le_bytes(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto unit = [&out](uint16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  decode_utf8(utf8, [&](char32_t cp) {
    if (cp < 0x10000) {
      unit(static_cast<uint16_t>(cp));
    } else {
      cp -= 0x10000;
      unit(static_cast<uint16_t>(0xD800 | (cp >> 10)));
      unit(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
    }
  });
  return out;
}

// Standard Base64 with padding. A small private copy until the shared encoder
// of the crypto module is available here; it then replaces this one.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_utf8(bytes, [&out](char32_t cp) { append_utf8(out, cp); });
  return out;
}

std::string encode_powershell_command(std::string_view script) { return base64(utf16le_bytes(script)); }

std::string powershell_text(std::string_view text) {
  return "[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" + base64(utf8_lossy(text)) +
         "'))";
}

std::string file_drop_list_script(const std::vector<std::string>& paths) {
  std::string s =
      "Add-Type -AssemblyName System.Windows.Forms\n"
      "$c = New-Object System.Collections.Specialized.StringCollection\n";
  for (const auto& p : paths) s += "[void]$c.Add(" + powershell_text(p) + ")\n";
  s +=
      "[System.Windows.Forms.Clipboard]::SetFileDropList($c)\n"
      "Write-Output ok\n";
  return s;
}

Result<PowerShellOutput> run_powershell(std::string_view script) {
  ProcessSpec spec;
  spec.program = "powershell.exe";
  spec.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
               encode_powershell_command(script)};
  spec.stdout_cap = kMaxStdout;
  spec.stderr_cap = 0;  // drained so the script never stalls on it, then dropped
  auto run = run_process(spec);
  if (!run) return Error(run.error().code(), "powershell: " + run.error().detail());
  if (run->out_truncated) {
    qf::log::get("platform").warn("powershell printed more than {} bytes; the rest was dropped", kMaxStdout);
  }
  return PowerShellOutput{run->succeeded(), utf8_lossy(run->out)};
}

}  // namespace qf::platform
