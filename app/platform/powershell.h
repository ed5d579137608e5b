// Runs PowerShell scripts, and builds the texts that go into them.
//
// A script travels as "-EncodedCommand": UTF-16LE bytes (no byte-order mark)
// in standard Base64 with padding, so no character of it can be read by a
// shell or by PowerShell's own command-line parser. Values that come from
// outside (file names, our own path) are never spliced into script text:
// powershell_text() turns each into an expression that decodes its UTF-8
// bytes from a Base64 literal inside the script. Quoting alone is not enough,
// since PowerShell also takes the typographic quotes U+2018 to U+201B for
// "'".
//
// Errors: run_powershell fails only when "powershell.exe" cannot be started or
// waited for, with the text "powershell: <system description>". A script that
// fails inside PowerShell is a success whose `success` is false.
//
// Thread safety: every function here is stateless and may be called from any
// thread; run_powershell blocks until the PowerShell process has ended (no
// time limit), so it belongs on a thread that may block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qf::app::platform {

struct PowerShellOutput {
  bool success = false;     // the process exited with code 0
  std::string stdout_text;  // standard output, invalid UTF-8 replaced by U+FFFD
};

// Starts "powershell.exe" from PATH with "-NoProfile", "-NonInteractive",
// "-ExecutionPolicy", "Bypass", "-EncodedCommand" and the encoded script;
// standard input is empty, standard error is read and dropped.
Result<PowerShellOutput> run_powershell(std::string_view script);

// The "-EncodedCommand" form of a script: UTF-16LE, then Base64. Invalid UTF-8
// in the script becomes U+FFFD.
std::string encode_powershell_command(std::string_view script);

// A PowerShell expression whose value is `text` (UTF-8; invalid sequences
// become U+FFFD), carried as a Base64 literal that contains no quote, no "$"
// and no backtick.
std::string powershell_text(std::string_view text);

// The script that places a list of files on the clipboard (as the shell's
// "copy" does) and prints "ok" once it has.
std::string file_drop_list_script(const std::vector<std::string>& paths);


}  // namespace qf::app::platform
