// Whole-file reads and writes for the test suites.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace corvana::test_files {

// The file's bytes; empty when it cannot be opened.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` as the whole file, creating the folders above it.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A new, empty folder under the system's temporary folder, named `prefix`-<random number>.
inline std::filesystem::path new_temp_dir(std::string_view prefix) {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  std::filesystem::path path;
  do {
    path = base / (std::string(prefix) + "-" + std::to_string(random()));
  } while (!std::filesystem::create_directory(path));
  return path;
}

// A new_temp_dir removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvana") : path_(new_temp_dir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

 private:
  std::filesystem::path path_;
};

}  // namespace corvana::test_files
