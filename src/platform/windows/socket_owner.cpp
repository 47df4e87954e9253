#include "platform/socket_owner.h"

#include <algorithm>
#include <vector>

#include "platform/os_error.h"
#include "platform/windows/win32.h"
#include "platform/windows/winsock.h"

#include <iphlpapi.h>

namespace corvana::platform {

namespace {

// The system's table of listening TCP sockets with their owning processes, for one address family.
Result<std::vector<unsigned char>> listener_table(ULONG family) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD r = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (r == NO_ERROR) return buffer;
    if (r != ERROR_INSUFFICIENT_BUFFER) return make_error(os_error_text(static_cast<int>(r)));
    buffer.resize(size + 4096);  // the table may grow between the two calls
  }
  return make_error("TCP table keeps growing");
}

bool accepts_loopback_v4(DWORD address) {
  const DWORD host = ntohl(address);
  return host == INADDR_LOOPBACK || host == INADDR_ANY;
}

bool accepts_loopback_v6(const UCHAR (&a)[16]) {
  static constexpr UCHAR any[16] = {};
  static constexpr UCHAR mapped_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return std::equal(a, a + 16, any) || std::equal(a, a + 16, mapped_loopback);
}

}  // namespace

Result<bool> owns_loopback_listener(int pid, std::uint16_t port) {
  // Every listener of both tables: whether the system names owners at all is judged over all of them.
  std::vector<detail::ListenerRow> rows;
  auto v4 = listener_table(AF_INET);
  if (!v4) return v4.error();
  const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
    const auto& row = t4->table[i];
    rows.push_back({ntohs(static_cast<u_short>(row.dwLocalPort)), accepts_loopback_v4(row.dwLocalAddr), row.dwOwningPid});
  }
  auto v6 = listener_table(AF_INET6);
  if (!v6) return v6.error();
  const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
  for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
    const auto& row = t6->table[i];
    rows.push_back({ntohs(static_cast<u_short>(row.dwLocalPort)), accepts_loopback_v6(row.ucLocalAddr), row.dwOwningPid});
  }
  return detail::listeners_owned_by(rows, static_cast<std::uint32_t>(pid), port);
}

}  // namespace corvana::platform
