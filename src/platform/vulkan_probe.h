// Whether a Vulkan loader is installed, for choosing the GPU build of the translation engine.
#pragma once

#include <string>

namespace corvana::platform {

// The Vulkan loader library of this platform: "libvulkan.so.1" on Linux, found by the dynamic loader's
// search rules; on Windows the full path of "vulkan-1.dll" in the System32 folder of the Windows folder
// (the SystemRoot variable when set and valid Unicode, else "C:\Windows").
[[nodiscard]] std::string vulkan_loader_library();

// Whether the loader is installed. Linux: `library` can be loaded (it is unloaded again at once and
// nothing in it is called). Windows: `library` names an existing file; a folder of that name does not
// count, and nothing is loaded. Blocking and cheap; safe to call from any thread.
[[nodiscard]] bool vulkan_loader_present(const std::string& library = vulkan_loader_library());

}  // namespace corvana::platform
