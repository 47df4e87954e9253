/*
 * Gives the soname of the CUDA driver library on Linux.
 */
#include "platform/gpu_probe.h"

namespace corvana::platform {

std::string cuda_driver_library() { return "libcuda.so.1"; }

}  // namespace corvana::platform
