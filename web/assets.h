// The page, script and style files of web/, compiled into the executable.
#pragma once

#include <optional>
#include <string_view>

namespace corvana::web {

// The bytes of the file at `name` (path relative to web/, e.g. "index.html"), or nullopt.
std::optional<std::string_view> asset(std::string_view name);

}  // namespace corvana::web
