#include "config/hardware.h"

#include "platform/gpu_probe.h"
#include "platform/processors.h"
#include "runtime/console.h"

namespace corvana::config {

HardwareInfo probe_hardware_with(uint64_t reported_processors, const std::string& cuda_library) {
  HardwareInfo hw;
  hw.cpu_logical_cores = reported_processors == 0 ? 4 : reported_processors;
  platform::CudaProbe cuda = platform::probe_cuda(cuda_library);
  hw.cuda_available = cuda.available;
  hw.cuda_driver_api = cuda.driver_api;
  hw.cuda_vram_mb = cuda.vram_mb;
  hw.cuda_summary = std::move(cuda.summary);
  console::out("[hw] CPU logical cores: " + std::to_string(hw.cpu_logical_cores) + " | " + hw.cuda_summary);
  return hw;
}

HardwareInfo probe_hardware() {
  // Every processor of the machine, as the system reports it (not this process's affinity mask).
  return probe_hardware_with(platform::logical_processors(), platform::cuda_driver_library());
}

}  // namespace corvana::config
