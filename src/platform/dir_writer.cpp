#include "platform/dir_writer.h"

namespace corvana::platform {

Status OutputFile::write_all(std::span<const char> bytes) {
  if (auto w = file_.write_all(bytes); !w) return make_error(w.error().message());
  return {};
}

Status OutputFile::close() {
  if (auto c = file_.close(); !c) return make_error(c.error().message());
  return {};
}

}  // namespace corvana::platform
