// Small UTF-8 helpers shared by every component.
#pragma once

#include <string>
#include <string_view>

namespace corvana::rt {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);

// True when every code point of `s` has the Unicode White_Space property (true for an empty text).
// `s` must be valid UTF-8.
bool is_blank(std::string_view s);

}  // namespace corvana::rt
