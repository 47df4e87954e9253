/*
 * Loads a shared library and owns its handle. RTLD_NOW makes unresolved functions fail at open;
 * pointers from symbol() must not outlive the object.
 */
#include "platform/loaded_library.h"

#include <dlfcn.h>

namespace corvana::platform {

std::unique_ptr<LoadedLibrary> LoadedLibrary::open(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<LoadedLibrary>(new LoadedLibrary(handle));
}

LoadedLibrary::~LoadedLibrary() { dlclose(handle_); }

void* LoadedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace corvana::platform
