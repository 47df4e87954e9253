// A private network namespace for tests that need a LAN address: loopback up, and one interface holding
// kTestLanAddress/24 (and kTestLanPeers) with the default route through 192.0.2.1, so the system finds
// a route (and that local address) toward any IPv4 address. Nothing can leave the namespace: no other
// interface exists.
#pragma once

#include <string>
#include <string_view>

namespace corvana::testing {

inline constexpr std::string_view kTestLanAddress = "192.0.2.10";
// Two more addresses of the same interface, so a test can play several devices on the LAN.
inline constexpr std::string_view kTestLanPeers[] = {"192.0.2.11", "192.0.2.12"};

// Moves the calling thread, and every thread and child it starts afterwards, into a new network
// namespace set up as above. Call it before any other thread exists (a namespace is per thread).
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN). Returns an empty text on success, else what failed.
[[nodiscard]] std::string enter_test_lan_namespace();

}  // namespace corvana::testing
