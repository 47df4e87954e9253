#include "platform/gpu_probe.h"

namespace corvana::platform {

// The NVIDIA probe is not built for Windows yet: no GPU is reported, so the CPU builds are chosen.
CudaProbe probe_cuda(const std::string&) {
  CudaProbe probe;
  probe.summary = "NVIDIA CUDA probe not built for Windows yet";
  return probe;
}

}  // namespace corvana::platform
