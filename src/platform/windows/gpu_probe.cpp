/*
 * Gives the path of nvcuda.dll in the system folder as text, loading nothing.
 */
#include "platform/gpu_probe.h"

#include "platform/windows/win32.h"
#include "runtime/text.h"

namespace corvana::platform {

std::string cuda_driver_library() { return rt::path_text(win32::system32_file("nvcuda.dll")); }

}  // namespace corvana::platform
