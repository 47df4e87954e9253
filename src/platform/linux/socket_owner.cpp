/*
 * Decides whether one process holds the sockets listening on a loopback port by joining two views
 * of /proc on the socket inode. The kernel's TCP tables give the inodes that listen on the port,
 * and the links in the process's fd directory give the inodes it holds. The answer is true only
 * when the first set is non-empty and lies wholly within the second. An fd directory that cannot
 * be opened yields an empty set, hence false, while an error comes back only if neither table can
 * be read.
 */
#include "platform/socket_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "platform/whole_file.h"

namespace corvana::platform {

namespace detail {

namespace {

// Local addresses (as the kernel prints them: the address bytes in hex, in memory order) that
// accept connections to 127.0.0.1.
constexpr std::string_view kAcceptsLoopbackV4[] = {
    "0100007F",  // 127.0.0.1
    "00000000",  // 0.0.0.0
};
constexpr std::string_view kAcceptsLoopbackV6[] = {
    "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
    "00000000000000000000000000000000",  // :: (dual-stack wildcard)
};
constexpr std::string_view kListenState = "0A";

// A run of blanks counts as one separator, so padded columns keep their index. The views point
// into the table's text and must not outlive it.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::set<std::uint64_t> loopback_listener_inodes(std::string_view table, std::uint16_t port) {
  std::set<std::uint64_t> out;
  std::size_t pos = 0;
  bool header = true;
  while (pos < table.size()) {
    std::size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(pos, end - pos);
    // After a last line without a newline this lands one past the table's size, which ends the
    // loop.
    pos = end + 1;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    auto f = fields_of(line);
    // The inode is f[9], so fewer than ten fields would make the indexing below run out of range.
    if (f.size() < 10 || f[3] != kListenState) continue;
    std::string_view local = f[1];
    auto colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view address = local.substr(0, colon);
    std::string_view port_hex = local.substr(colon + 1);
    unsigned listen_port = 0;
    auto pr = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), listen_port, 16);
    // The port is hexadecimal: "0100007F:1F90" gives 8080. Parsing must reach the end of the
    // field, so trailing characters reject the line.
    if (pr.ec != std::errc{} || pr.ptr != port_hex.data() + port_hex.size() || listen_port != port) continue;
    bool accepts = false;
    for (auto a : kAcceptsLoopbackV4) accepts = accepts || address == a;
    for (auto a : kAcceptsLoopbackV6) accepts = accepts || address == a;
    if (!accepts) continue;
    std::uint64_t inode = 0;
    auto ir = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (ir.ec != std::errc{} || ir.ptr != f[9].data() + f[9].size() || inode == 0) continue;
    out.insert(inode);
  }
  return out;
}

}  // namespace detail

namespace {

// Socket inodes held open by one process ("socket:[12345]" links under /proc/<pid>/fd).
std::set<std::uint64_t> socket_inodes_of(int pid) {
  std::set<std::uint64_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[128];
    std::string link = dir + "/" + e->d_name;
    // readlink writes no terminator, so the length comes from n alone.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!t.starts_with(kPrefix) || !t.ends_with("]")) continue;
    // For "socket:[12345]" this keeps 14 - 8 - 1 = 5 characters, "12345".
    t = t.substr(kPrefix.size(), t.size() - kPrefix.size() - 1);
    std::uint64_t inode = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), inode);
    if (r.ec == std::errc{} && r.ptr == t.data() + t.size()) out.insert(inode);
  }
  ::closedir(d);
  return out;
}

}  // namespace

Result<bool> owns_loopback_listener(int pid, std::uint16_t port) {
  std::set<std::uint64_t> listeners;
  bool any_table = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_whole_file(table);
    if (!text) continue;  // no IPv6 in this kernel: only tcp exists
    any_table = true;
    auto found = detail::loopback_listener_inodes(*text, port);
    listeners.insert(found.begin(), found.end());
  }
  if (!any_table) return make_error("cannot read /proc/net/tcp");
  if (listeners.empty()) return false;

  const std::set<std::uint64_t> held = socket_inodes_of(pid);
  // One foreign listener is enough for false: with listeners {501, 502} and held {501}, a
  // connection might reach the other process.
  for (auto inode : listeners)
    if (!held.contains(inode)) return false;
  return true;
}

}  // namespace corvana::platform
