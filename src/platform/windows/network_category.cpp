#include "platform/network_category.h"

namespace corvana::platform {

// The network category query is not built for Windows yet: no category, which gives the general hint.
std::optional<std::string> query_network_category() { return std::nullopt; }

}  // namespace corvana::platform
