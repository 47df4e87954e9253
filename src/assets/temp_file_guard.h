// Deletes a temporary file on every path that does not hand it over.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace corvana::assets {

// Owns an optional path. Dropping the guard while it holds a path deletes that file, ignoring any
// failure; disarm() first to keep the file. Arm it before the file is created, so that every
// failure path, including one halfway through the creation, removes what was made.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path p) : path_(std::move(p)) {}
  ~TempFileGuard() {
    if (path_) {
      std::error_code ignored;
      std::filesystem::remove(*path_, ignored);
    }
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  void arm(std::filesystem::path p) { path_ = std::move(p); }
  void disarm() { path_.reset(); }

 private:
  std::optional<std::filesystem::path> path_;
};

// The rule by which temporaries and stage folders are named beside their target: the text after
// the last dot of the file name (when that dot is not its first character) gives way to `ext`;
// a name without such a dot gets ".ext" appended. "a.tar.bz2" -> "a.tar.<ext>", "dir" -> "dir.<ext>".
[[nodiscard]] inline std::filesystem::path with_extension(const std::filesystem::path& p, const char* ext) {
  std::filesystem::path out = p;
  out.replace_extension(ext);
  return out;
}

}  // namespace corvana::assets
