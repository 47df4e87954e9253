// Whether a Vulkan loader is installed, for choosing the GPU build of the translation engine.
#pragma once

#include <string>

namespace corvana::platform {

// The Vulkan loader library of this platform, looked up by the dynamic loader's search rules.
#ifdef _WIN32
inline constexpr const char* kVulkanLoaderLibrary = "vulkan-1.dll";
#else
inline constexpr const char* kVulkanLoaderLibrary = "libvulkan.so.1";
#endif

// True when `library` can be loaded; it is unloaded again at once and nothing in it is called.
// Blocking and cheap; safe to call from any thread.
[[nodiscard]] bool vulkan_loader_present(const std::string& library = kVulkanLoaderLibrary);

}  // namespace corvana::platform
