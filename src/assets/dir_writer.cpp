/*
 * Checks an archive path and splits it into names in one pass, refusing the whole path at the
 * first forbidden part.
 */
#include "assets/dir_writer.h"

namespace corvana::assets {

std::optional<std::vector<std::string>> safe_components(std::string_view p) {
  if (p.empty()) return std::vector<std::string>{};
  if (p.front() == '/' || p.front() == '\\') return std::nullopt;
  if (p.find(':') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  // A trailing separator only adds an empty part, which is dropped: "a//./b/" yields "a" and "b".
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace corvana::assets
