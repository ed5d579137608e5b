#include "app/platform/sandbox.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define QF_SANDBOX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QF_SANDBOX_UNDER_ASAN 1
#endif
#endif

namespace qf::app::platform {
namespace {

Error failed(std::string step, int err) { return Error::io(step + ": " + std::strerror(err)); }

#ifdef QF_SANDBOX_UNDER_ASAN
// AddressSanitizer's allocator also keeps its shadow out of cores and off
// huge pages, and frees with MADV_FREE.
constexpr int kAllowedAdvice[] = {MADV_DONTNEED, MADV_FREE, MADV_DONTDUMP, MADV_NOHUGEPAGE, MADV_HUGEPAGE};
#else
constexpr int kAllowedAdvice[] = {MADV_DONTNEED};
#endif

Result<void> limit(int resource, std::uint64_t bytes, const char* name) {
  rlimit value{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (::setrlimit(resource, &value) != 0) return failed(name, errno);
  return {};
}

// A condition on argument `index` (libseccomp's SCMP_A0... macros are C
// compound literals). For SCMP_CMP_MASKED_EQ, `a` is the mask and `b` the
// value.
scmp_arg_cmp arg(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  scmp_arg_cmp cmp{};
  cmp.arg = index;
  cmp.op = op;
  cmp.datum_a = a;
  cmp.datum_b = b;
  return cmp;
}

// The filter, built into `ctx`: each rule an allowed call, with the
// argument conditions that keep it to the helper's own descriptors.
Result<void> add_rules(scmp_filter_ctx ctx, const SandboxRules& rules) {
  auto allow = [&](int call, std::initializer_list<scmp_arg_cmp> args = {}) -> int {
    return seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, call, static_cast<unsigned>(args.size()),
                                  args.size() ? args.begin() : nullptr);
  };
  int rc = 0;
  auto add = [&](int result) {
    if (rc == 0 && result != 0) rc = result;
  };
  add(allow(SCMP_SYS(read), {arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(rules.input_fd))}));
  for (int fd : rules.output_fds) add(allow(SCMP_SYS(write), {arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd))}));
  if (rules.resizable_fd >= 0) {
    add(allow(SCMP_SYS(ftruncate), {arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(rules.resizable_fd))}));
  }
  // Memory, never executable: bytes that got control of the helper cannot
  // map code of their own. Private mappings count against its memory
  // limit; a shared one is of its resizable descriptor only, whose size the
  // file-size limit bounds (anonymous shared memory would count against
  // neither).
  add(allow(SCMP_SYS(mmap), {arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0), arg(3, SCMP_CMP_MASKED_EQ, MAP_SHARED, 0)}));
  if (rules.resizable_fd >= 0) {
    add(allow(SCMP_SYS(mmap), {arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0), arg(3, SCMP_CMP_MASKED_EQ, MAP_SHARED, MAP_SHARED),
                               arg(4, SCMP_CMP_EQ, static_cast<scmp_datum_t>(rules.resizable_fd))}));
  }
  add(allow(SCMP_SYS(mprotect), {arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)}));
  // The advice the allocator gives back memory with; no other (the
  // advice that poisons or merges pages, or that a root helper could use
  // on memory it shares with the device, among them).
  for (int advice : kAllowedAdvice) add(allow(SCMP_SYS(madvise), {arg(2, SCMP_CMP_EQ, static_cast<scmp_datum_t>(advice))}));
  for (int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(close),
                   SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
                   SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(sched_yield), SCMP_SYS(getrandom),
                   SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(restart_syscall), SCMP_SYS(getpid),
                   SCMP_SYS(gettid), SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    add(allow(call));
  }
  // The signal stack of its own threads: AddressSanitizer looks at it at
  // every longjmp (libpng and libjpeg report errors by longjmp).
  add(allow(SCMP_SYS(sigaltstack)));
  // abort() signals its own thread; no other process may be signalled.
  add(allow(SCMP_SYS(tgkill), {arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))}));
  if (rc != 0) return failed("seccomp rule", -rc);
  return {};
}

}  // namespace

Result<void> detach_from_start() {
  if (::chdir("/") != 0) return failed("chdir", errno);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return failed("dumpable flag", errno);
  return {};
}

bool address_space_limit_enforced() {
#ifdef QF_SANDBOX_UNDER_ASAN
  return false;
#else
  return true;
#endif
}

Result<SandboxFilter> prepare_sandbox(const SandboxRules& rules) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) return Error::io("seccomp: cannot start a filter");
  Result<void> built = add_rules(ctx, rules);
  // libseccomp writes the program it would load to a descriptor: a memfd,
  // read back whole.
  SandboxFilter filter;
  const int fd = built ? ::memfd_create("seccomp", MFD_CLOEXEC) : -1;
  if (built && fd < 0) built = failed("seccomp export", errno);
  if (built) {
    const int rc = seccomp_export_bpf(ctx, fd);
    if (rc != 0) built = failed("seccomp export", -rc);
  }
  seccomp_release(ctx);
  if (built) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0 ||
        size / static_cast<off_t>(sizeof(sock_filter)) > BPF_MAXINSNS) {
      built = Error::io("seccomp export: no program");
    } else {
      filter.program.resize(static_cast<std::size_t>(size));
      if (::pread(fd, filter.program.data(), filter.program.size(), 0) != size) built = failed("seccomp export", errno);
    }
  }
  if (fd >= 0) ::close(fd);
  if (!built) return built.error();
  return filter;
}

Result<void> enter_sandbox(const SandboxRules& rules, const SandboxFilter& filter) {
  if (filter.program.empty()) return Error::io("seccomp: no filter");
  if (auto done = limit(RLIMIT_CORE, 0, "core file limit"); !done) return done;
  if (auto done = limit(RLIMIT_FSIZE, rules.file_bytes, "file size limit"); !done) return done;
  if (rules.address_space_bytes != 0 && address_space_limit_enforced()) {
    if (auto done = limit(RLIMIT_AS, rules.address_space_bytes, "address space limit"); !done) return done;
  }
  if (rules.data_bytes != 0 && address_space_limit_enforced()) {
    if (auto done = limit(RLIMIT_DATA, rules.data_bytes, "memory limit"); !done) return done;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no_new_privs", errno);
  sock_fprog program{};
  program.len = static_cast<unsigned short>(filter.program.size() / sizeof(sock_filter));
  program.filter = reinterpret_cast<sock_filter*>(const_cast<std::uint8_t*>(filter.program.data()));
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return failed("seccomp load", errno);
  return {};
}

}  // namespace qf::app::platform
