// Looking at this test's child processes through /proc: the programs a
// test makes the device start (the picture decoder), found without any
// hook in the product.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace qf::test {

// A child of `parent` whose command name (as the kernel keeps it: at most
// 15 bytes) is `comm`; 0 when none runs. The newest when several do.
pid_t child_named(pid_t parent, std::string_view comm);

// True once `pid` has ended: gone, or a zombie not yet reaped (its
// memory is gone with it).
bool process_ended(pid_t pid);

// Resident kilobytes of a process; 0 once it is gone.
std::uint64_t resident_kib(pid_t pid);

}  // namespace qf::test
