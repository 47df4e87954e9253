// Starting a process on Windows with exactly the handles it is meant to have.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows/win32.h"

namespace corvana::platform::win32 {

// The child's standard handles; each must be inheritable. They are the only handles it inherits,
// whatever else this program has made inheritable (an explicit handle list).
struct StdHandles {
  HANDLE in;
  HANDLE out;
  HANDLE err;
};

// Runs `program` (no search) with `args` quoted for the C runtime's splitting (see command_line.h),
// the creation `flags` (CREATE_UNICODE_ENVIRONMENT is added when `environment` is given; null: the
// parent's), in `dir` (empty: the parent's current folder). ERROR_SUCCESS and `started` filled (both
// handles to be closed by the caller), or the system's error code. ERROR_INVALID_PARAMETER when the
// command cannot be passed on unchanged (a NUL character, a double quote in the program's name).
DWORD start_process(const std::filesystem::path& program, const std::vector<std::wstring>& args, StdHandles handles,
                    DWORD flags, wchar_t* environment, const std::filesystem::path& dir, PROCESS_INFORMATION& started);

// A file opened with a handle children may inherit (shared for reading, writing and deletion), for a
// child's standard handles: "NUL" for none. Invalid on failure (GetLastError says why).
Handle open_inheritable(const std::filesystem::path& path, DWORD access, DWORD disposition);

// A new job object that ends every process in it when its last handle closes; invalid on failure.
Handle kill_on_close_job();

}  // namespace corvana::platform::win32
