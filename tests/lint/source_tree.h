// What the checks over the source tree share: the walk over its C++ files and the table of cases
// each finder is tried on.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace corvana::lint {

// Calls `check(path relative to the root, text)` for every .cpp and .h file below the given folders
// of the source tree (CORVANA_SOURCE_DIR, set by the build); returns how many files there were.
inline std::size_t for_each_source(
    std::initializer_list<const char*> dirs,
    const std::function<void(const std::filesystem::path&, const std::string&)>& check) {
  namespace fs = std::filesystem;
  const char* root = std::getenv("CORVANA_SOURCE_DIR");
  if (root == nullptr) {
    ADD_FAILURE() << "CORVANA_SOURCE_DIR is not set";
    return 0;
  }
  std::size_t scanned = 0;
  for (const char* dir : dirs) {
    const fs::path base = fs::path(root) / dir;
    if (!fs::is_directory(base)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      ++scanned;
      check(entry.path().lexically_relative(root), test_files::read_file(entry.path()));
    }
  }
  return scanned;
}

// A piece of code and the 1-based lines a finder must report in it.
struct FinderCase {
  std::string_view name;
  std::string_view code;
  std::vector<int> lines;
};

template <std::size_t N, class Finder>
void expect_finder_cases(const FinderCase (&cases)[N], Finder find) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find(c.code), c.lines);
  }
}

}  // namespace corvana::lint
