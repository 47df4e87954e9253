// Creating files below an opened folder without ever following a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "platform/file.h"
#include "runtime/result.h"

namespace corvana::platform {

// A file opened for writing, closed on destruction.
class OutputFile {
 public:
  explicit OutputFile(File file) : file_(std::move(file)) {}

  // The error is the operating system's text.
  [[nodiscard]] Status write_all(std::span<const char> bytes);
  // Writes what is left to read of `in`, then closes this file.
  [[nodiscard]] Status copy_rest_of(File& in);
  [[nodiscard]] Status close();

 private:
  File file_;
};

// An opened folder. Every name below it is resolved one component at a time with links refused,
// so nothing an archive says can reach outside it. Movable; not shared between threads.
class DirWriter {
 public:
  // Opens an existing folder. The error is the operating system's text.
  [[nodiscard]] static Result<DirWriter> open(const std::filesystem::path& dir);

  DirWriter(DirWriter&& o) noexcept : native_(std::exchange(o.native_, -1)), path_(std::move(o.path_)) {}
  DirWriter& operator=(DirWriter&& o) noexcept;
  ~DirWriter();

  // Creates the folders `components` below this one (those already there are kept) and opens
  // the deepest. Components must be plain names (no "/", ".", "..").
  [[nodiscard]] Result<DirWriter> make_dirs(std::span<const std::string> components) const;

  // Creates (or empties) the file `name` in this folder. `mode` gives the permission bits where the
  // system has them (Linux); elsewhere it is ignored.
  [[nodiscard]] Result<OutputFile> create_file(const std::string& name, unsigned mode) const;

  // Copies the regular file `from` of this folder into the file `to` of this folder (created or
  // emptied). A `from` that is missing, a link or not a regular file fails.
  [[nodiscard]] Status copy_file(const std::string& from, const std::string& to, unsigned mode) const;

 private:
  DirWriter(std::intptr_t native, std::filesystem::path path) : native_(native), path_(std::move(path)) {}
  std::intptr_t native_ = -1;   // the open folder: a descriptor on Linux, a HANDLE on Windows
  std::filesystem::path path_;  // where it was opened; names below it are built from it on Windows
};

}  // namespace corvana::platform
