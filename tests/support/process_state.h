// Whether a process still runs, and ending or stopping one from outside, for tests that kill, stop or
// wait for engine processes: through /proc and signals on Linux, process and thread handles on Windows.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <signal.h>
#endif

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace corvana::testing {

// True while `pid` runs: it exists and is not a zombie left for its parent to reap.
inline bool process_runs(int pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return false;
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
#endif
}

// True once `pid` no longer runs, waiting up to about 5 s.
inline bool process_ends(int pid) {
  for (int i = 0; i < 2500; ++i) {
    if (!process_runs(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Ends `pid` at once, as a crash or a task manager would (SIGKILL; TerminateProcess). True when done.
inline bool kill_process(int pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool killed = ::TerminateProcess(h, 9) != 0;
  ::CloseHandle(h);
  return killed;
#else
  return ::kill(pid, SIGKILL) == 0;
#endif
}

// Stops `pid` where it is, so it holds its connections and answers nothing: a hung process (SIGSTOP;
// every thread of the process suspended). True when done.
inline bool stop_process(int pid) {
#ifdef _WIN32
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  bool stopped = false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != static_cast<DWORD>(pid)) continue;
    if (HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
      stopped = ::SuspendThread(thread) != static_cast<DWORD>(-1) || stopped;
      ::CloseHandle(thread);
    }
  }
  ::CloseHandle(snapshot);
  return stopped;
#else
  return ::kill(pid, SIGSTOP) == 0;
#endif
}

}  // namespace corvana::testing
