// Unpacking below an opened folder: the folder itself (platform::DirWriter) and the check that an
// archive's entry names stay inside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_writer.h"

namespace corvana::assets {

using platform::DirWriter;
using platform::OutputFile;

// Splits an archive path into its components on "/" and "\" alike, dropping empty and "."
// components. Yields nullopt when the path is absolute, starts with "/" or "\", holds a ":"
// anywhere (drive, device and stream names) or has a ".." component.
[[nodiscard]] std::optional<std::vector<std::string>> safe_components(std::string_view archive_path);

}  // namespace corvana::assets
