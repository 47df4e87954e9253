#include "platform/child_log.h"

#include "platform/whole_file.h"
#include "runtime/text.h"

namespace corvana::platform {

std::string read_log_tail(const std::filesystem::path& path, std::size_t n) {
  const std::optional<std::string> read = read_whole_file(path);
  if (!read || !rt::is_valid_utf8(*read)) return {};
  const std::string& text = *read;
  // Walk back n code points: every byte that is not a continuation byte starts one.
  std::size_t start = text.size();
  std::size_t count = 0;
  while (start > 0 && count < n) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(start);
}

}  // namespace corvana::platform
