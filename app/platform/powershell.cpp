/*
 * Turns script text and outside values into Base64 forms, then runs the script through run_process
 * and returns its cleaned output. The script as a whole is encoded as UTF-16LE, while values
 * inside it stay UTF-8 and are decoded by the script itself, so the two encodings must not be
 * swapped.
 */
#include "app/platform/powershell.h"

#include "core/crypto/encoding.h"
#include "core/text/unicode.h"

#include <cstdint>

#include "app/platform/process.h"
#include "core/log/log.h"

namespace qf::app::platform {
namespace {

// PowerShell's answers here are a few lines; the cap only guards memory
// against a runaway script.
constexpr std::size_t kMaxStdout = 16u << 20;


std::string utf16le_bytes(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto unit = [&out](uint16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  qf::text::for_each_code_point(utf8, [&](char32_t cp) {
    if (cp < 0x10000) {
      unit(static_cast<uint16_t>(cp));
    } else {
      // Code points past U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, which splits into
      // D83D and DE00, stored as 3D D8 00 DE.
      cp -= 0x10000;
      unit(static_cast<uint16_t>(0xD800 | (cp >> 10)));
      unit(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
    }
  });
  return out;
}

}  // namespace

std::string encode_powershell_command(std::string_view script) { return crypto::base64_encode(crypto::as_bytes(utf16le_bytes(script))); }

std::string powershell_text(std::string_view text) {
  // For "ok" the literal is 'b2s='. The Base64 alphabet has no quote, so the text cannot end the
  // literal early.
  return "[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" + crypto::base64_encode(crypto::as_bytes(qf::text::to_valid_utf8(text))) +
         "'))";
}

std::string file_drop_list_script(const std::vector<std::string>& paths) {
  std::string s =
      "Add-Type -AssemblyName System.Windows.Forms\n"
      "$c = New-Object System.Collections.Specialized.StringCollection\n";
  // Add returns the new item's index; [void] keeps it out of the script's output.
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
  // The error code is kept so callers can still tell a missing program from other failures.
  if (!run) return Error(run.error().code(), "powershell: " + run.error().detail());
  if (run->out_truncated) {
    qf::log::get("platform").warn("powershell printed more than {} bytes; the rest was dropped", kMaxStdout);
  }
  // The cap counts bytes and may cut a character in half, so the text is made valid after the cut.
  return PowerShellOutput{run->succeeded(), qf::text::to_valid_utf8(run->out)};
}

}  // namespace qf::app::platform
