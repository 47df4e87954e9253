#include "config/hardware.h"

#include <thread>

namespace corvana::config {

// Placeholder until the real probe lands: processor count only, no GPU.
HardwareInfo probe_hardware() {
  HardwareInfo hw;
  hw.cpu_logical_cores = std::max(1u, std::thread::hardware_concurrency());
  return hw;
}

}  // namespace corvana::config
