#include "support/lan_namespace.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/subprocess.h"

namespace corvana::testing {
namespace {

// Runs `ip` with `args`; an empty text on success, else its error output.
std::string ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/sbin/ip");
  Subprocess child(args, Subprocess::environment_with({}));
  auto code = child.wait_exit();
  if (code == 0) return {};
  std::string why = "ip";
  for (size_t i = 1; i < args.size(); ++i) why += " " + args[i];
  why += ":";
  for (const auto& line : child.stderr_lines()) why += " " + line;
  return why;
}

}  // namespace

std::string enter_test_lan_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  if (auto e = ip({"link", "set", "lo", "up"}); !e.empty()) return e;
  // A dummy interface where the kernel has the driver; else a bridge without ports, which holds an
  // address and a route just as well.
  if (!ip({"link", "add", "corvana0", "type", "dummy"}).empty()) {
    if (auto e = ip({"link", "add", "corvana0", "type", "bridge"}); !e.empty()) return e;
  }
  if (auto e = ip({"addr", "add", std::string(kTestLanAddress) + "/24", "dev", "corvana0"}); !e.empty()) return e;
  for (std::string_view peer : kTestLanPeers) {
    if (auto e = ip({"addr", "add", std::string(peer) + "/32", "dev", "corvana0"}); !e.empty()) return e;
  }
  if (auto e = ip({"link", "set", "corvana0", "up"}); !e.empty()) return e;
  return ip({"route", "add", "default", "via", "192.0.2.1", "dev", "corvana0", "onlink"});
}

}  // namespace corvana::testing
