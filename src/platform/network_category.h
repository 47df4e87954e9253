// The category (public, private, domain) of the network the machine is on, where the system keeps one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvana::platform {

// The raw answer of the system's network-category query for the first connection with at least
// local-network IPv4 connectivity (a category name or number, possibly with white space around it;
// empty when no connection qualifies, the query could not run or did not answer within `limit`, in
// which case it is ended). nullopt on a system that keeps no such category, as Linux: there is
// nothing to ask, and no firewall rule depends on it.
// Never blocks the calling thread: on Windows the query (Windows PowerShell) is waited for on a thread
// of its own. Supports per-operation cancellation (the query is then ended too). Thread-safe.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> query_network_category(std::chrono::milliseconds limit);

}  // namespace corvana::platform
