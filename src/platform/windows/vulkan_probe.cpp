/*
 * Names the Vulkan loader's path in System32 and looks for it by file attributes alone, so nothing
 * is loaded and a folder of that name does not count.
 */
#include "platform/vulkan_probe.h"

#include "platform/windows/win32.h"
#include "runtime/text.h"

namespace corvana::platform {

std::string vulkan_loader_library() { return rt::path_text(win32::system32_file("vulkan-1.dll")); }

bool vulkan_loader_present(const std::string& library) {
  const DWORD attributes = ::GetFileAttributesW(win32::widen(library).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace corvana::platform
