/*
 * Reads environment variables as text and derives the per-user data folder from the first usable
 * one.
 */
#include "platform/app_paths.h"

#include <cstdlib>

#include "runtime/text.h"

namespace corvana::platform {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // Text that is not UTF-8 counts as unset, so callers move on to their next choice.
  if (!rt::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto v = env_text("LOCALAPPDATA")) return std::filesystem::path(*v);
  // A relative value is passed over; HOME=/home/u then gives /home/u/.local/share.
  if (auto v = env_text("XDG_DATA_HOME"); v && !v->empty() && v->front() == '/') {
    return std::filesystem::path(*v);
  }
  if (auto home = env_text("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace corvana::platform
