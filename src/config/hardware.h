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

// Probes the processors and the GPU driver and prints the "[hw]" line. Blocking; called once on
// the start-up path before any engine exists.
HardwareInfo probe_hardware();

// The same probe with its two inputs given: the processor count as the operating system reported
// it (0 stands for "unknown" and counts as 4) and the GPU driver library to load.
HardwareInfo probe_hardware_with(uint64_t reported_processors, const std::string& cuda_library);

// Threads each whisper and translation engine is told to use: half the logical processors,
// at least 2 and at most 8. The Zipformer engine does not use it.
[[nodiscard]] constexpr uint64_t worker_thread_count(uint64_t cpu_logical_cores) {
  const uint64_t half = cpu_logical_cores / 2;
  return half < 2 ? 2 : (half > 8 ? 8 : half);
}

}  // namespace corvana::config
