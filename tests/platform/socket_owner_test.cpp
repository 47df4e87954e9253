// Who owns the listeners of an engine's port, decided over tables of listeners as Windows lists them
// (with their owning process ids) and as Wine lists them (every owner 0).
#include "platform/socket_owner.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace corvana::platform {
namespace {

using detail::ListenerRow;

constexpr std::uint32_t kChild = 4242;
constexpr std::uint16_t kPort = 50123;
// Listeners of other programs on other ports, as any system has a few of: with their owners named.
const ListenerRow kSystemService{445, false, 4};
const ListenerRow kOtherProgram{8776, true, 1000};

struct OwnerCase {
  const char* name;
  std::vector<ListenerRow> rows;
  bool owned;
};

TEST(ListenersOwnedBy, EveryLoopbackListenerOfThePortMustBeTheChilds) {
  const OwnerCase cases[] = {
      {"nobody listens at all", {}, false},
      {"nobody listens on the port", {kSystemService, kOtherProgram}, false},
      {"the child alone, on 127.0.0.1", {kSystemService, {kPort, true, kChild}}, true},
      {"the child on IPv4 and IPv6", {{kPort, true, kChild}, {kPort, true, kChild}, kOtherProgram}, true},
      {"another program alone", {kSystemService, {kPort, true, 1000}}, false},
      {"another program shares the port with the child", {{kPort, true, kChild}, {kPort, true, 1000}}, false},
      {"a child of the child holds it", {{kPort, true, kChild + 4}}, false},
      {"the child listens on another port only", {{kPort + 1, true, kChild}, kSystemService}, false},
      {"another program on the port, but on an address loopback does not reach",
       {{kPort, false, 1000}, {kPort, true, kChild}}, true},
      {"only a listener loopback does not reach", {{kPort, false, kChild}}, false},
      {"no owner named for this listener while others have theirs", {kSystemService, {kPort, true, 0}}, false},
      {"no owner named for one of the child's two", {{kPort, true, kChild}, {kPort, true, 0}, kOtherProgram}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::listeners_owned_by(c.rows, kChild, kPort), c.owned);
  }
}

// Wine lists every listener with owner 0. There the decision can only see that somebody listens on
// the port, not who: another program that took the port first passes for the child.
TEST(ListenersOwnedBy, ATableThatNamesNoOwnersOnlyTellsWhetherThePortIsListenedOn) {
  const OwnerCase cases[] = {
      {"a listener on the port", {{445, false, 0}, {8776, true, 0}, {kPort, true, 0}}, true},
      {"two listeners on the port", {{kPort, true, 0}, {kPort, true, 0}}, true},
      {"nobody on the port", {{445, false, 0}, {8776, true, 0}}, false},
      {"a listener loopback does not reach", {{kPort, false, 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::listeners_owned_by(c.rows, kChild, kPort), c.owned);
  }
  // Process id 0 names no process, whatever the table.
  EXPECT_FALSE(detail::listeners_owned_by(std::vector<ListenerRow>{{kPort, true, 0}}, 0, kPort));
}

}  // namespace
}  // namespace corvana::platform
