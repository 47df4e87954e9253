/*
 * Starts a child process through an explicit handle list, so that it inherits its three standard
 * handles and nothing else. The command line is built first, then the attribute list that carries
 * the handles, then both go to CreateProcessW. The two helpers make what a caller needs around
 * such a start: inheritable files, and a job that ends its processes.
 */
#include "platform/windows/start_process.h"

#include "platform/windows/command_line.h"

namespace corvana::platform::win32 {

DWORD start_process(const std::filesystem::path& program, const std::vector<std::wstring>& args, StdHandles handles,
                    DWORD flags, wchar_t* environment, const std::filesystem::path& dir, PROCESS_INFORMATION& started) {
  auto line = command_line(program.native(), args);
  if (!line) return ERROR_INVALID_PARAMETER;

  // The attribute list keeps a pointer to this array, not a copy, so it must live until
  // CreateProcessW has returned.
  HANDLE inherited[] = {handles.in, handles.out, handles.err};
  // The first call is expected to fail: it only reports how many bytes a list with one attribute
  // needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return ::GetLastError();
  // Made only once the list is initialised, and declared after the storage so that the list is
  // deleted before its memory is freed.
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } list_guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
    return ::GetLastError();
  }

  STARTUPINFOEXW si{};
  // The size of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT below;
  // without the two the list would not be used.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = handles.in;
  si.StartupInfo.hStdOutput = handles.out;
  si.StartupInfo.hStdError = handles.err;
  si.lpAttributeList = attributes;
  if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  const std::wstring folder = dir.native();
  // Inheritance must be on for the handle list to work; the list then narrows it. CreateProcessW
  // may write into the command line, hence the mutable buffer.
  if (!::CreateProcessW(program.c_str(), line->data(), nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                        environment, folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &started)) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

Handle open_inheritable(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

Handle kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return Handle();
  return job;
}

}  // namespace corvana::platform::win32
