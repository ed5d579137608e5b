// What a run started again in place (replace_process in process.h) takes
// from the run before it: its standard input, output and error and the
// descriptors the program was started with, nothing the earlier run itself
// opened, whoever opened it. The toolkit and the web engine open many
// descriptors without close-on-exec, and the engine's helper processes wait
// on the other ends of their channels until every copy is closed; once they
// see them close they end, and the new run reaps them.
//
// Thread safety: note_start_descriptors runs once, before any other code of
// the process; the rest may run on any thread once it has.
#pragma once

#include <chrono>

#include "core/result.h"

namespace qf::app::platform {

// Notes which descriptors above 2 are open, and the file each refers to.
// Meant for the very start of the process, from the executable's
// .preinit_array, before any library's initialiser could open one of its
// own: it uses system calls only (no allocation, no library state). A
// process that never calls it hands on only descriptors 0, 1 and 2.
void note_start_descriptors(int argc, char** argv, char** envp);

// How every other descriptor is marked close-on-exec: the kernel's
// close_range over the gaps between the kept ones (falling back to the
// listing wherever the call fails: kernels before 5.11, which lack its flag,
// or a system-call filter that refuses it), or a walk over /proc/self/fd.
enum class MarkWay { kernel_ranges, listing };

// Marks close-on-exec every descriptor except 0, 1, 2 and the noted start
// descriptors that still refer to the same file (a number the program
// closed and then reused is the run's own, not the one it was given). The
// kept descriptors stay as they are. Fails with the system's description
// when the descriptors cannot be walked.
Result<void> mark_run_descriptors_close_on_exec(MarkWay way = MarkWay::kernel_ranges);

// Reaps the children an earlier run of this process left: at the start of
// a run, any child in this process's own session is one (a fresh program
// has none; a program started detached has a session of its own and is
// left alone). Waits until each has ended, at most `limit` in all; one
// still running then is left as it is. Returns at once when there are none.
void reap_children_of_earlier_run(std::chrono::milliseconds limit);

}  // namespace qf::app::platform
