// A shared library loaded at run time by its path, for the drivers the program asks about without
// linking them. Unloaded when the object goes.
#pragma once

#include <memory>
#include <string>

namespace corvana::platform {

class LoadedLibrary {
 public:
  // Loads the library with every symbol bound at once; nullptr when it cannot be loaded.
  static std::unique_ptr<LoadedLibrary> open(const std::string& path);

  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

  // The address of an exported function; nullptr when the library has none of that name.
  [[nodiscard]] void* symbol(const char* name) const;

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace corvana::platform
