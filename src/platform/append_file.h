// A file that grows by whole records appended at its end (the session journal).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/result.h"

namespace corvana::platform {

// One open file, appended to in single writes. Every failure is a value whose text is the operating
// system's description ("No space left on device", "Too many open files", ...). Not thread-safe:
// one user at a time.
class AppendFile {
 public:
  // Opens `path` for appending, creating it (mode 0666 less the umask on Linux) when missing; other
  // processes may read, write and delete it meanwhile. Read access is asked for too, so the last
  // byte can be looked at; where only writing is allowed the file is opened write-only.
  [[nodiscard]] static Result<AppendFile> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;  // closes the file held before
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();  // closes, ignoring a failure; call close() to learn of one

  // The file's last byte; nullopt when it is empty or cannot be read back (opened write-only).
  [[nodiscard]] std::optional<char> last_byte() const;

  // Writes `bytes` at the end in one write, so a reader never sees them mixed with another
  // writer's. A write cut short (a full disk, a file-size limit) is taken back: the file is cut to
  // its length before the write, and the failure reads "wrote {n} of {total} bytes".
  [[nodiscard]] Status append(std::string_view bytes);

  // Closes the file and reports an error the system gives only now (a delayed write failure).
  [[nodiscard]] Status close();

 private:
  explicit AppendFile(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = -1;  // a descriptor on Linux, a HANDLE on Windows; -1 when none
};

}  // namespace corvana::platform
