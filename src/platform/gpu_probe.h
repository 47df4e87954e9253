// Asks the NVIDIA driver, loaded at run time, whether a CUDA GPU is usable.
#pragma once

#include <cstdint>
#include <string>

namespace corvana::platform {

struct CudaProbe {
  bool available = false;   // true only when every step succeeded
  int32_t driver_api = 0;   // 1000 * major + 10 * minor as the driver reports it; 0 before it was read
  uint64_t vram_mb = 0;     // total memory of device 0 in MiB, rounded down; 0 unless available
  std::string summary;      // the success description, or the text of the first step that failed
};

// The driver library of this platform, looked up by the dynamic loader's search rules.
#ifdef _WIN32
inline constexpr const char* kCudaDriverLibrary = "nvcuda.dll";
#else
inline constexpr const char* kCudaDriverLibrary = "libcuda.so.1";
#endif

// Loads `library`, looks up cuInit, cuDriverGetVersion, cuDeviceGetCount, cuDeviceGet and
// cuDeviceTotalMem_v2, and asks them about device 0 only. Stops at the first failing step and
// never calls a failed driver function twice. The library is unloaded before returning, so no
// driver function outlives the call. Blocking; meant for the start-up path (the driver's own
// initialisation may take a moment). Safe to call from any thread.
[[nodiscard]] CudaProbe probe_cuda(const std::string& library = kCudaDriverLibrary);

}  // namespace corvana::platform
