// Makes every engine the run needs present and verified, starts them in order with their fallbacks,
// and prints the topology line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "asr/engines.h"
#include "assets/asset_table.h"
#include "assets/download.h"
#include "config/hardware.h"
#include "config/home.h"
#include "config/preferences.h"
#include "nmt/nmt_engine.h"
#include "runtime/result.h"

namespace corvana::rt {
class PriorityGate;
}

namespace corvana::assets {

struct ProvisionedEngines {
  std::shared_ptr<const asr::AsrEngines> asr;  // never null; engines inside may be absent
  std::shared_ptr<nmt::NmtEngine> nmt;         // null when absent
};

// The start-up steps "engine thread count and search folders", "speech engines, then the
// translation engine unless no_nmt" and "[ready] Topology" on this machine, with the real asset
// table, engine starters and Vulkan loader test. Never fails: an engine that cannot be had is
// absent. Runs once, on the start-up path, before any other task of the system; every download,
// unpacking and engine start is awaited in turn.
boost::asio::awaitable<ProvisionedEngines> provision_engines(config::HomePaths paths, config::HardwareInfo hardware,
                                                             config::PerfProfile profile, bool no_nmt);

// The same with another asset table in place of the pinned one (end-to-end tests serve stand-in
// engines from a local server).
boost::asio::awaitable<ProvisionedEngines> provision_engines(config::HomePaths paths, config::HardwareInfo hardware,
                                                             config::PerfProfile profile, bool no_nmt,
                                                             AssetTable assets);

// ---------------------------------------------------------------------------------------------
// The plan itself, with everything it asks of the outside world given to it.

struct ZipformerStart {
  std::filesystem::path exe_path;   // the sherpa-onnx offline WebSocket server (the runtime's marker)
  std::filesystem::path model_dir;  // the folder holding the Zipformer model's marker
  std::filesystem::path log_path;
  uint64_t threads = 4;
};

struct WhisperStart {
  std::filesystem::path exe_path;
  std::filesystem::path model_path;
  std::string backend;  // "CUDA" or "BLAS"
  std::filesystem::path log_path;
  uint64_t threads = 0;
  std::shared_ptr<rt::PriorityGate> inference_gate;  // the gate shared by every whisper engine
  bool vi_only = false;
};

struct NmtStart {
  std::filesystem::path exe_path;
  std::filesystem::path model_path;
  std::string label;  // "Vulkan-GPU" or "CPU"
  std::filesystem::path log_path;
  uint64_t threads = 0;
  uint32_t ngl = 0;   // model layers on the GPU
};

// How engines are started. Each yields the running engine's handle or the start's error text.
struct EngineStarters {
  std::function<boost::asio::awaitable<Result<std::shared_ptr<asr::ZipformerEngine>>>(ZipformerStart)> zipformer;
  std::function<boost::asio::awaitable<Result<std::shared_ptr<asr::WhisperEngine>>>(WhisperStart)> whisper;
  std::function<boost::asio::awaitable<Result<std::shared_ptr<nmt::NmtEngine>>>(NmtStart)> nmt;
};

// The real engine starts of speech recognition and translation.
[[nodiscard]] EngineStarters real_engine_starters();

struct ProvisioningPlan {
  config::HomePaths paths;
  std::vector<std::filesystem::path> search_dirs;  // for verified copies, in order
  config::HardwareInfo hardware;
  config::PerfProfile profile = config::PerfProfile::auto_;
  uint64_t threads = 2;  // the engine thread count of every whisper and translation engine
  bool no_nmt = false;
  AssetTable assets;
  DownloadLimits download_limits;
  std::function<bool()> vulkan_present;  // asked only when the translation engine is provisioned
  EngineStarters starters;
};

// Runs the plan: the Zipformer engine, the whisper engines (the CUDA build, with PhoWhisper in the
// accuracy profile, when the GPU allows; else the CPU build), the translation engine unless
// no_nmt (the Vulkan build when the loader is there and the profile is not eco; else the CPU
// build), then the topology line. Prints the "[asr]", "[nmt]" and "[ready]" lines (and, through
// the downloads, the "[asset]" lines). Every file that cannot be downloaded or unpacked gets one
// "[asset] Could not get {file}: {reason}" or "[asset] Could not install {archive}: {reason}" line
// on standard error (records without a build for this platform are passed over in silence, and
// without a CUDA whisper build the CUDA attempt is not made at all); after the topology line,
// missing_engines_line names the engines that are missing. Never fails.
boost::asio::awaitable<ProvisionedEngines> run_provisioning(ProvisioningPlan plan);

// The folders searched for verified copies, in order: "assets" beside the executable, "bench_cache/assets"
// under the working folder and under its parent, and "Corvana/assets" in the local application-data
// folder; a folder whose base cannot be had is left out. Nothing is checked for existence.
[[nodiscard]] std::vector<std::filesystem::path> asset_search_dirs();

// The same list built from the given bases (each absent when it cannot be had).
[[nodiscard]] std::vector<std::filesystem::path> asset_search_dirs_from(
    const std::optional<std::filesystem::path>& executable, const std::optional<std::filesystem::path>& working_dir,
    const std::optional<std::filesystem::path>& local_app_data);

// The line printed on standard error after provisioning when engines are missing: their names,
// and the folders where their files would go, so a user can place them by hand.
[[nodiscard]] std::string missing_engines_line(const std::vector<std::string>& engines, const config::HomePaths& paths);

// "Ok(\"path\")" or "Err(\"text\")": a result as the Zipformer failure lines show it, with
// backslashes and double quotes escaped.
[[nodiscard]] std::string debug_form(const Result<std::filesystem::path>& r);

}  // namespace corvana::assets
