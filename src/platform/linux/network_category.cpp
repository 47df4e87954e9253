/*
 * Completes at once with nullopt and ignores the duration it is given.
 */
#include "platform/network_category.h"

namespace corvana::platform {

boost::asio::awaitable<std::optional<std::string>> query_network_category(std::chrono::milliseconds) {
  co_return std::nullopt;
}

}  // namespace corvana::platform
