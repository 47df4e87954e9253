#include "platform/vulkan_probe.h"

namespace corvana::platform {

// The Vulkan probe is not built for Windows yet: no loader is reported, so the CPU build is chosen.
bool vulkan_loader_present(const std::string&) { return false; }

}  // namespace corvana::platform
