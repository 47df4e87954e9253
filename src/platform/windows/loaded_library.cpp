/*
 * Loads a DLL and looks up its exports, holding one reference until the object is destroyed.
 * Addresses from symbol may dangle after that, so the object must outlive their use.
 */
#include "platform/loaded_library.h"

#include "platform/windows/win32.h"

namespace corvana::platform {

std::unique_ptr<LoadedLibrary> LoadedLibrary::open(const std::string& path) {
  HMODULE module = ::LoadLibraryW(win32::widen(path).c_str());
  if (module == nullptr) return nullptr;
  return std::unique_ptr<LoadedLibrary>(new LoadedLibrary(module));
}

LoadedLibrary::~LoadedLibrary() { ::FreeLibrary(static_cast<HMODULE>(handle_)); }

void* LoadedLibrary::symbol(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace corvana::platform
