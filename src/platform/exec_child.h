// What every child process of ours gets before it runs its program, whichever way it was started.
// Internal to the platform layer.
#pragma once

#include <cstdint>

namespace corvana::platform::detail {

#if defined(__x86_64__) || defined(__aarch64__)
// The kernel's sigaction record on these machines, for the rt_sigaction system call. glibc's
// sigaction() refuses the signals it keeps for itself (32 and 33), so those are set through the
// system call directly.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
#endif

// The descriptor count to mark close-on-exec one by one when the kernel cannot mark them all at once.
// Call before fork.
[[nodiscard]] long descriptor_limit();

// Runs in a forked child just before its exec: async-signal-safe system calls only (the parent may
// have other threads, whose locks are copied in whatever state they were). Puts every signal at its
// default action, glibc's own two included (posix_spawn leaves them ignored, and ignoring survives
// an exec), marks every descriptor above standard error close-on-exec and finally unblocks every
// signal. The program then starts with standard input, output and error only, as a fresh program
// would. Nothing here can fail.
void prepare_for_exec(long descriptor_limit) noexcept;

}  // namespace corvana::platform::detail
