/*
 * Runs a chain of driver queries in which each step relies on the one before: load, look up,
 * initialise, version, device count, then device 0's memory. The first failure returns through
 * failed(), whose result stays unavailable with zero memory; only the last step builds a usable
 * one.
 */
#include "platform/gpu_probe.h"

#include <cstdio>

#include "platform/loaded_library.h"

namespace corvana::platform {
namespace {

// The driver API uses plain ints for status codes and devices, and size_t for memory sizes.
using CuInit = int (*)(unsigned int flags);
using CuDriverGetVersion = int (*)(int* version);
using CuDeviceGetCount = int (*)(int* count);
using CuDeviceGet = int (*)(int* device, int ordinal);
using CuDeviceTotalMem = int (*)(size_t* bytes, int device);

// By 1000 * major + 10 * minor, 12.4 is 12000 + 40, so 12030 is refused and 12040 passes.
constexpr int kMinDriverApi = 12040;  // CUDA 12.4

// The default 0 serves failures before the version query; later steps pass on the number they got.
CudaProbe failed(std::string summary, int32_t driver_api = 0) {
  CudaProbe p;
  p.driver_api = driver_api;
  p.summary = std::move(summary);
  return p;
}

}  // namespace

CudaProbe probe_cuda(const std::string& library) {
  // Unloaded on every path out of the probe.
  const auto lib = LoadedLibrary::open(library);
  if (!lib) return failed("NVIDIA CUDA driver not found");

  // All five are looked up before any is tested: a driver that lacks one is refused whole.
  auto cu_init = reinterpret_cast<CuInit>(lib->symbol("cuInit"));
  auto cu_version = reinterpret_cast<CuDriverGetVersion>(lib->symbol("cuDriverGetVersion"));
  auto cu_count = reinterpret_cast<CuDeviceGetCount>(lib->symbol("cuDeviceGetCount"));
  auto cu_device = reinterpret_cast<CuDeviceGet>(lib->symbol("cuDeviceGet"));
  auto cu_total_mem = reinterpret_cast<CuDeviceTotalMem>(lib->symbol("cuDeviceTotalMem_v2"));
  if (!cu_init || !cu_version || !cu_count || !cu_device || !cu_total_mem) {
    return failed("nvcuda.dll missing required symbols");
  }

  // The driver's other calls report an error until cuInit has succeeded, so it comes first.
  if (cu_init(0) != 0) return failed("CUDA cuInit failed");

  int version = 0;
  const int version_status = cu_version(&version);
  const auto api = static_cast<int32_t>(version);
  if (version_status != 0 || version < kMinDriverApi) {
    return failed("CUDA driver API " + std::to_string(version) + " below 12.4 (CPU mode selected)", api);
  }

  int count = 0;
  if (cu_count(&count) != 0 || count < 1) return failed("No CUDA GPU device found", api);

  int device = 0;
  size_t total = 0;
  // The short circuit keeps the memory query from running on a device that was never filled in.
  if (cu_device(&device, 0) != 0 || cu_total_mem(&total, device) != 0) {
    return failed("CUDA device 0 memory query failed", api);
  }

  // For 8589934592 bytes the text reads 8.0 and the shift by 20 gives 8192.
  const auto bytes = static_cast<uint64_t>(total);
  char gib[64];
  std::snprintf(gib, sizeof gib, "%.1f", static_cast<double>(bytes) / static_cast<double>(1ULL << 30));
  CudaProbe p;
  p.available = true;
  p.driver_api = api;
  p.vram_mb = bytes >> 20;
  p.summary = "NVIDIA CUDA device 0 | driver API " + std::to_string(version) + " | " + gib + " GiB VRAM";
  return p;
}

}  // namespace corvana::platform
