#include "platform/network_category.h"

namespace corvana::platform {

std::optional<std::string> query_network_category() { return std::nullopt; }

}  // namespace corvana::platform
