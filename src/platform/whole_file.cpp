/*
 * Moves whole files between memory and disk through File, dropping error details.
 */
#include "platform/whole_file.h"

#include "platform/file.h"

namespace corvana::platform {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return std::nullopt;
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    auto n = file->read(buffer);
    // A failed read discards the chunks already gathered.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

bool write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = File::create(path);
  if (!file) return false;
  const bool written = file->write_all(bytes).has_value();
  // close() stands first so that it runs even after a failed write.
  return file->close().has_value() && written;
}

}  // namespace corvana::platform
