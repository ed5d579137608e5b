// The threads of this process, for checks that a clean stop joined every
// thread it started (test executables and tests; Linux only).
//
// A thread whose join has returned can still be listed in /proc for a
// moment: the kernel wakes the joiner while it ends the thread, and under
// load the rest of that ending can wait for a core. By then the thread has
// let go of the process's memory (its status shows no "VmSize"), so it can
// run none of our code again; such a thread is "ending", not running. A
// thread that is really left running keeps its memory and is counted.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/eventually.h"

#include <unistd.h>

namespace qf::test {

// One thread as /proc lists it.
struct ListedThread {
  std::string tid;
  std::string name;   // "Name:" of its status
  std::string state;  // "State:" of its status, e.g. "S (sleeping)"
  bool ending = false;
};

// Every thread of this process that /proc lists, the calling one included;
// empty when /proc cannot be read. A thread that disappears while it is
// read is left out.
inline std::vector<ListedThread> listed_threads() {
  std::vector<ListedThread> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    if (!status) continue;
    ListedThread t;
    t.tid = it->path().filename().string();
    bool has_memory = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) t.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("State:", 0) == 0) t.state = line.substr(line.find_first_not_of(" \t", 6));
      if (line.rfind("VmSize:", 0) == 0) has_memory = true;
    }
    if (t.state.empty()) continue;  // gone while it was read
    t.ending = !has_memory || t.state[0] == 'Z' || t.state[0] == 'X';
    out.push_back(std::move(t));
  }
  return out;
}

// Threads of this process that still run, the calling one included; 0 when
// /proc cannot be read.
inline int process_thread_count() {
  int n = 0;
  for (const auto& t : listed_threads()) n += t.ending ? 0 : 1;
  return n;
}

// After a stop: waits up to `limit` for the running threads to fall to
// `expected` (the calling thread alone by default) and returns what runs
// beyond them, one "tid name (state)" each, or "" when none does. Threads
// that are ending are waited for too, within the same limit, so that what
// comes next (the leak checker at exit stops every listed thread to read its
// stack) finds none; one still ending at the limit is no failure. The wait
// only bounds a failure; a clean stop returns within moments.
inline std::string threads_left_running(int expected = 1,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::vector<ListedThread> threads;
  int running = 0;
  eventually(
      [&] {
        threads = listed_threads();
        running = 0;
        for (const auto& t : threads) running += t.ending ? 0 : 1;
        return running <= expected && static_cast<int>(threads.size()) == running;
      },
      limit);
  if (running <= expected) return "";
  std::string out = std::to_string(running - expected) + " thread(s) still running after stop:";
  const std::string self = std::to_string(static_cast<long>(::gettid()));
  for (const auto& t : threads) {
    if (t.ending || t.tid == self) continue;
    out += " " + t.tid + " " + t.name + " (" + t.state + ")";
  }
  return out;
}

}  // namespace qf::test
