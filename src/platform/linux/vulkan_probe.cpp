#include "platform/vulkan_probe.h"

#include <dlfcn.h>

namespace corvana::platform {

std::string vulkan_loader_library() { return "libvulkan.so.1"; }

bool vulkan_loader_present(const std::string& library) {
  // RTLD_LAZY: only the presence of a loadable loader matters, none of its functions is bound.
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

}  // namespace corvana::platform
