// What the hardware probe found at start-up; never changes afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace corvana::config {

struct HardwareInfo {
  uint64_t cpu_logical_cores = 1;
  bool cuda_available = false;
  int32_t cuda_driver_api = 0;   // 0 when the driver version was not read
  uint64_t cuda_vram_mb = 0;     // 0 unless CUDA is available
  std::string cuda_summary;
};

}  // namespace corvana::config

namespace corvana::config {

// Probes the processors and the GPU driver and prints the "[hw]" line.
HardwareInfo probe_hardware();

}  // namespace corvana::config
