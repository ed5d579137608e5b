// Confinement of a helper process that reads bytes another device sent
// (the picture decoder): once confined it can compute, use its memory and
// the descriptors it was given, and nothing else.
//
// detach_from_start, called by the helper first, moves it to "/" (it keeps
// no folder of the device) and clears its dumpable flag: no core of it is
// written, whatever the system does with cores (a core size of 0 is not
// honoured where cores are piped to a crash handler), and the user's other
// processes cannot trace it or read its memory.
//
// prepare_sandbox builds the filter ahead (building it takes about a
// millisecond, which a helper started before its job pays while it
// waits); enter_sandbox, called by the helper itself before it reads a
// byte of its input:
// - sets kernel limits, soft and hard alike: its address space (what it may
//   map, its input and output mappings included), the memory it may
//   allocate of its own (RLIMIT_DATA: its heap and private writable
//   mappings, not its output), the size its output may reach, and no core
//   file (a crash must not leave the bytes it held on disk). The memory it
//   can make the system hold is then its own memory and its output
//   together, whatever it unmaps: shared memory is mapped from its output
//   alone, which the file-size limit bounds;
// - sets no_new_privs and loads a seccomp filter that allows only: read on
//   its input descriptor, write on its output descriptors, resizing its one
//   resizable descriptor, close, memory (mmap and mprotect without
//   execution, shared mappings of its resizable descriptor only, munmap,
//   mremap, brk, madvise with the advice the allocator and the libraries
//   use), futex, clocks and sleeps, its own signal stack and signals to
//   itself (abort), and exit. Every other system call fails with EPERM: no
//   open, no socket, no exec, no fork, no new limits (so the limits above
//   cannot be raised, even by a helper running as root).
//
// Under AddressSanitizer the address-space and memory limits are left off:
// its shadow memory reserves terabytes at start, far beyond any such limit
// (address_space_limit_enforced() says which); and it takes advice of its
// own, which the filter then lets through.
//
// Errors: a limit or the filter that cannot be set is an Error::io naming
// the step; the caller must then not go on to read its input.
//
// Thread safety: meant for a single-threaded process at its start; the
// filter applies to the calling thread and those it starts afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"

namespace qf::app::platform {

struct SandboxRules {
  // RLIMIT_AS; 0 leaves it as it is.
  std::uint64_t address_space_bytes = 0;
  // RLIMIT_DATA: its heap and private writable mappings; 0 leaves it as it
  // is.
  std::uint64_t data_bytes = 0;
  // RLIMIT_FSIZE: how large the resizable descriptor's file may be made.
  std::uint64_t file_bytes = 0;
  // The one descriptor read() may use.
  int input_fd = 0;
  // The descriptors write() may use.
  std::vector<int> output_fds = {1, 2};
  // The one descriptor ftruncate() may use, and the only one that may be
  // mapped shared; -1 for none.
  int resizable_fd = -1;
};

// Moves the calling process to "/" and clears its dumpable flag.
Result<void> detach_from_start();

// The seccomp program of a set of rules (their descriptors and calls),
// built and not yet loaded.
struct SandboxFilter {
  std::vector<std::uint8_t> program;
};
Result<SandboxFilter> prepare_sandbox(const SandboxRules& rules);

// Sets `rules`' limits, no_new_privs and loads `filter` (prepared from the
// same rules).
Result<void> enter_sandbox(const SandboxRules& rules, const SandboxFilter& filter);

// False in a build whose memory checker reserves address space beyond any
// limit (AddressSanitizer): enter_sandbox then sets no address-space limit.
bool address_space_limit_enforced();

}  // namespace qf::app::platform
