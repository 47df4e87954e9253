// The offline translation engine handle (a supervised llama.cpp server).
#pragma once

#include <string>

namespace corvana::nmt {

struct NmtEngine {
  std::string model_name;  // e.g. "gemma-3-1b-it-Q4_K_M"
  std::string backend;     // "Vulkan-GPU" or "CPU"
};

}  // namespace corvana::nmt
