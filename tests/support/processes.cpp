/*
 * Answers questions about processes by reading /proc afresh on each call, with no state kept
 * between calls. A process can vanish at any moment, so a file that cannot be read means "skip it"
 * or "gone", not an error.
 */
#include "support/processes.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qf::test {

pid_t child_named(pid_t parent, std::string_view comm) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = ::readdir(proc)) {
    // atoi gives 0 for names such as "self", which drops the entries that are not processes.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and brackets,
    // so the fields after it are read from the last ')'.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The highest matching pid wins, whatever order readdir lists them in.
    if (ppid == parent && std::string_view(line).substr(open + 1, close - open - 1) == comm && pid > found) {
      found = pid;
    }
  }
  ::closedir(proc);
  return found;
}

bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  // In "12 (cat) Z 1" the last ')' is at index 7, so the state letter is at 9.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::uint64_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}

}  // namespace qf::test
