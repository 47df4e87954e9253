// The pieces of the Windows layer that are not written yet fail with this text, so that a caller
// reports them like any other failure instead of the program stopping.
#pragma once

namespace corvana::platform::win32 {

inline constexpr const char* kNotBuilt = "not built for Windows yet";

}  // namespace corvana::platform::win32
