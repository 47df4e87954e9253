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

// The driver library of this platform. On Linux "libcuda.so.1", found by the dynamic loader's search
// rules. On Windows the full path of "nvcuda.dll" in the System32 folder of the Windows folder (the
// SystemRoot variable when set and valid Unicode, else "C:\Windows"), so that no other folder on the
// search path can put a library of that name in its place.
[[nodiscard]] std::string cuda_driver_library();

// Loads `library`, looks up cuInit, cuDriverGetVersion, cuDeviceGetCount, cuDeviceGet and
// cuDeviceTotalMem_v2, and asks them about device 0 only. Stops at the first failing step and
// never calls a failed driver function twice. The library is unloaded before returning, so no
// driver function outlives the call. Blocking; meant for the start-up path (the driver's own
// initialisation may take a moment). Safe to call from any thread.
[[nodiscard]] CudaProbe probe_cuda(const std::string& library = cuda_driver_library());

}  // namespace corvana::platform
