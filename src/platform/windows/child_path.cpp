#include "platform/child_path.h"

#include "runtime/text.h"

namespace corvana::platform {

// Not built for Windows yet (relative or short names): the target as given.
std::string child_path_arg(const std::filesystem::path&, const std::filesystem::path& target) {
  return rt::path_text(target);
}

}  // namespace corvana::platform
