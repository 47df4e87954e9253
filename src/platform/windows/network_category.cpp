#include "platform/network_category.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <vector>

#include "platform/windows/process_output.h"
#include "platform/windows/win32.h"

namespace corvana::platform {

namespace {

constexpr const wchar_t* kNetworkCategoryScript =
    L"(Get-NetConnectionProfile | Where-Object {$_.IPv4Connectivity -ge 3} | Select-Object -First 1).NetworkCategory";

// Windows PowerShell by its place in the system folder: a bare "powershell" would also be looked for
// in the current folder.
std::optional<std::filesystem::path> powershell_path() {
  auto system = win32::system_directory();
  if (!system) return std::nullopt;
  return *system / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> query_network_category(std::chrono::milliseconds limit) {
  auto program = powershell_path();
  if (!program) co_return std::string();
  // The script is one argument; a query that cannot run or does not answer in time is no answer.
  std::vector<std::wstring> args{L"-NoProfile", L"-Command", kNetworkCategoryScript};
  auto out = co_await win32::run_for_output(*program, std::move(args), limit);
  co_return out.value_or(std::string());
}

}  // namespace corvana::platform
