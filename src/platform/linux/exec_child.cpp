/*
 * Readies a process for exec: signals return to their default actions, descriptors from 3 up
 * become close-on-exec and the signal mask is emptied. Unmasking comes last, so a pending signal
 * meets its default action, not an inherited handler.
 */
#include "platform/exec_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvana::platform::detail {

namespace {

#if defined(__x86_64__) || defined(__aarch64__)
void default_action(int sig) {
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
}
#else
void default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}
#endif

}  // namespace

long descriptor_limit() {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  // A limit of 1048576, or an undetermined one (-1), becomes 65536, which bounds the fallback
  // loop.
  return limit < 0 || limit > 65536 ? 65536 : limit;
}

void prepare_for_exec(long limit) noexcept {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) default_action(sig);  // fails harmlessly for non-signals
  }
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (long fd = 3; fd < limit; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace corvana::platform::detail
