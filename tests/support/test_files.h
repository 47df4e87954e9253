// Whole-file reads and writes for the test suites.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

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

// The name programs have on this system: `name` itself, or with ".exe" on Windows.
inline std::string program_name(std::string_view name) {
#ifdef _WIN32
  return std::string(name) + ".exe";
#else
  return std::string(name);
#endif
}

// Puts the program `from` at `to` (creating the folders above it), as an engine archive would unpack
// it: a link on Linux; on Windows, where making a link takes a privilege, a hard link or else a copy.
inline void install_program(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to);
#else
  std::filesystem::create_symlink(from, to);
#endif
}

// Removes `path` with everything in it. On Windows a program that was just ended still holds its
// file for a moment, so a failed removal is tried again for up to 5 s. Failures are ignored.
inline void remove_all_patiently(const std::filesystem::path& path) {
  std::error_code ec;
  for (int i = 0; i < 500; ++i) {
    std::filesystem::remove_all(path, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
