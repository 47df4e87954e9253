// The machine's address on the local network, for the share link.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvana::viewer {

struct ProbeTarget {
  std::string_view ip;
  std::uint16_t port;
};

// One address in each private IPv4 range, then a public one: the first whose route gives a usable
// local address wins. Nothing is ever sent to them.
inline constexpr std::array<ProbeTarget, 4> kLanProbeTargets{{
    {"192.168.1.1", 80},
    {"10.0.0.1", 80},
    {"172.16.0.1", 80},
    {"1.1.1.1", 80},
}};

inline constexpr std::string_view kNoLanAddress = "127.0.0.1";

// The local IPv4 address the system would use toward the first target that yields one which is neither
// a loopback address (127.*) nor 0.0.0.0; "127.0.0.1" when none does. Never fails; blocks only for a few
// system calls per target. Thread-safe.
[[nodiscard]] std::string probe_lan_ip();

}  // namespace corvana::viewer
