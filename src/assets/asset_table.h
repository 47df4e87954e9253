// The pinned downloads: every engine build and model the system runs.
#pragma once

#include <cstdint>
#include <string>

namespace corvana::assets {

inline constexpr uint64_t kMiB = 1024 * 1024;

struct AssetSpec {
  std::string file_name;  // name inside the data folder's assets folder; shown in every "[asset]" line
  std::string url;        // fetched with GET; empty when no build of this file exists for this platform
  std::string sha256;     // pinned digest, 64 hexadecimal digits (either case)
  uint64_t max_bytes = 0; // the most bytes a download may deliver
};

// What the provisioning plan needs to know about one platform's engine builds.
struct AssetTable {
  AssetSpec sherpa_runtime;
  AssetSpec zipformer_model;
  AssetSpec whisper_cuda_runtime;
  AssetSpec whisper_turbo_model;
  AssetSpec phowhisper_model;
  AssetSpec whisper_blas_runtime;
  AssetSpec whisper_cpu_runtime;
  AssetSpec whisper_base_model;
  AssetSpec gemma_model;
  AssetSpec llama_vulkan_runtime;
  AssetSpec llama_cpu_runtime;

  // Files known to be in the unpacked archives, relative to the runtimes folder: their presence
  // means the archive was unpacked completely.
  std::string sherpa_marker;     // the sherpa-onnx offline WebSocket server program
  std::string zipformer_marker;  // the Zipformer model's encoder
};

// The table of the Linux build (what this build provisions) and of the Windows build.
[[nodiscard]] const AssetTable& linux_asset_table();
[[nodiscard]] const AssetTable& windows_asset_table();

// The table of the platform this program was built for.
[[nodiscard]] const AssetTable& pinned_asset_table();

}  // namespace corvana::assets
