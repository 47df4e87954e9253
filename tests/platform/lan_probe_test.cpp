/*
 * Checks that local_ipv4_toward returns the local address used to reach a target, and nullopt for
 * text that isn't dotted-quad IPv4.
 */
#include "platform/lan_probe.h"

#include <gtest/gtest.h>

namespace corvana::platform {
namespace {

TEST(LanProbe, LoopbackIsReachedFromLoopbackAndBadAddressesFromNowhere) {
  EXPECT_EQ(local_ipv4_toward("127.0.0.1", 9), "127.0.0.1");
  for (const char* bad : {"", "localhost", "256.1.1.1", "1.2.3", "::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(local_ipv4_toward(bad, 9), std::nullopt);
  }
}

}  // namespace
}  // namespace corvana::platform
