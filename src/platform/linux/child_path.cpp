#include "platform/child_path.h"

#include <optional>
#include <system_error>
#include <vector>

namespace corvana::platform {

namespace {

std::optional<std::filesystem::path> resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto r = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

}  // namespace

std::string child_path_arg(const std::filesystem::path& working_dir, const std::filesystem::path& target) {
  auto dir = resolved(working_dir);
  auto tgt = resolved(target);
  if (!dir || !tgt) return tgt ? tgt->string() : target.string();

  // Both are canonical and absolute: they share at least the root, and hold no "." or "..".
  std::vector<std::filesystem::path> a(dir->begin(), dir->end());
  std::vector<std::filesystem::path> b(tgt->begin(), tgt->end());
  // "/a/b/" iterates with a trailing empty name; canonical paths have none, but be safe.
  while (!a.empty() && a.back().empty()) a.pop_back();
  while (!b.empty() && b.back().empty()) b.pop_back();
  std::size_t shared = 0;
  while (shared < a.size() && shared < b.size() && a[shared].native() == b[shared].native()) ++shared;

  std::string out;
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  for (std::size_t i = shared; i < a.size(); ++i) add("..");
  for (std::size_t i = shared; i < b.size(); ++i) add(b[i].native());
  return out;
}

}  // namespace corvana::platform
