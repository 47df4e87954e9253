/*
 * Turns each File result into a Status that keeps only the system's message, and copies through
 * one fixed-size buffer.
 */
#include "platform/dir_writer.h"

#include <vector>

namespace corvana::platform {

Status OutputFile::write_all(std::span<const char> bytes) {
  if (auto w = file_.write_all(bytes); !w) return make_error(w.error().message());
  return {};
}

Status OutputFile::copy_rest_of(File& in) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = in.read(buffer);
    if (!n) return make_error(n.error().message());
    if (*n == 0) break;
    if (auto s = write_all({buffer.data(), *n}); !s) return s;
  }
  // Closing here makes a write failure that the system reports late count as a failed copy.
  return close();
}

Status OutputFile::close() {
  if (auto c = file_.close(); !c) return make_error(c.error().message());
  return {};
}

}  // namespace corvana::platform
