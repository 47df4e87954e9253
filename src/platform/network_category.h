// The category (public, private, domain) of the network the machine is on, where the system keeps one.
#pragma once

#include <optional>
#include <string>

namespace corvana::platform {

// The raw answer of the system's network-category query for the first connection with at least
// local-network IPv4 connectivity (a category name or number, possibly with white space around it;
// empty when no connection qualifies or the query could not run). nullopt on a system that keeps no
// such category, as Linux: there is nothing to ask, and no firewall rule depends on it. May block
// while the query runs; thread-safe.
[[nodiscard]] std::optional<std::string> query_network_category();

}  // namespace corvana::platform
