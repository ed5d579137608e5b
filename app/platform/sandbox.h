// Confinement of a helper process that reads bytes another device sent
// (the picture decoder): once confined it can compute, use its memory and
// the descriptors it was given, and nothing else.
//
// prepare_sandbox builds the filter ahead (building it takes about a
// millisecond, which a helper started before its job pays while it
// waits); enter_sandbox, called by the helper itself before it reads a
// byte of its input:
// - sets kernel limits, soft and hard alike: its address space (what it may
//   allocate, its input and output mappings included), the size a file it
//   writes may reach, and no core file (a crash must not leave the bytes it
//   held on disk);
// - sets no_new_privs and loads a seccomp filter that allows only: read on
//   its input descriptor, write on its output descriptors, resizing its one
//   resizable descriptor, close, memory (mmap and mprotect without
//   execution, munmap, mremap, brk, madvise), futex, clocks and sleeps,
//   its own signal stack and signals to itself (abort), and exit. Every other system call fails with
//   EPERM: no open, no socket, no exec, no fork, no new limits (so the
//   limits above cannot be raised, even by a helper running as root).
//
// Under AddressSanitizer the address-space limit is left off: its shadow
// memory reserves terabytes of address space at start, far beyond any such
// limit (address_space_limit_enforced() says which).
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
  // RLIMIT_FSIZE: how large the resizable descriptor's file may be made.
  std::uint64_t file_bytes = 0;
  // The one descriptor read() may use.
  int input_fd = 0;
  // The descriptors write() may use.
  std::vector<int> output_fds = {1, 2};
  // The one descriptor ftruncate() may use; -1 for none.
  int resizable_fd = -1;
};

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
