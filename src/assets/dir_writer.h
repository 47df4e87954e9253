// Creating files below an opened folder without ever following a link.
#pragma once

#include <filesystem>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace corvana::assets {

// An open file descriptor for writing, closed on destruction.
class OutputFile {
 public:
  OutputFile() = default;
  explicit OutputFile(int fd) : fd_(fd) {}
  ~OutputFile();
  OutputFile(OutputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OutputFile& operator=(OutputFile&& o) noexcept;

  // The error is the operating system's text.
  [[nodiscard]] Status write_all(std::span<const char> bytes);
  [[nodiscard]] Status close();

 private:
  int fd_ = -1;
};

// An opened folder. Every name below it is resolved one component at a time with links refused,
// so nothing an archive says can reach outside it. Movable; not shared between threads.
class DirWriter {
 public:
  // Opens an existing folder. The error is the operating system's text.
  [[nodiscard]] static Result<DirWriter> open(const std::filesystem::path& dir);

  DirWriter(DirWriter&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirWriter& operator=(DirWriter&& o) noexcept;
  ~DirWriter();

  // Creates the folders `components` below this one (those already there are kept) and opens
  // the deepest. Components must be plain names (no "/", ".", "..").
  [[nodiscard]] Result<DirWriter> make_dirs(std::span<const std::string> components) const;

  // Creates (or empties) the file `name` in this folder.
  [[nodiscard]] Result<OutputFile> create_file(const std::string& name, unsigned mode) const;

  // Copies the regular file `from` of this folder into the file `to` of this folder (created or
  // emptied). A `from` that is missing, a link or not a regular file fails.
  [[nodiscard]] Status copy_file(const std::string& from, const std::string& to, unsigned mode) const;

 private:
  explicit DirWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Splits an archive path into its components on "/" and "\" alike, dropping empty and "."
// components. Yields nullopt when the path is absolute, starts with "/" or "\", holds a ":"
// anywhere (drive, device and stream names) or has a ".." component.
[[nodiscard]] std::optional<std::vector<std::string>> safe_components(std::string_view archive_path);

}  // namespace corvana::assets
