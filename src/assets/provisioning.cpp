/*
 * Brings up the speech recognition and translation engines: fetches their archives and models,
 * unpacks them, starts the engines and falls back from GPU to CPU builds where one exists.
 * provision_engines fills a plan with the real paths, limits and engine starts, and
 * run_provisioning then works through it one step after another. The steps share that plan
 * read-only, and the whisper steps also share one gate. A failed step yields a null engine, not an
 * error, so later steps still run and the caller gets whatever did start. What is absent at the
 * end is named in a single line.
 */
#include "assets/provisioning.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <system_error>

#include "asr/engine_status.h"
#include "asr/whisper_engine.h"
#include "asr/zipformer_engine.h"
#include "assets/ensure_asset.h"
#include "assets/installers.h"
#include "platform/app_paths.h"
#include "platform/desktop_shortcut.h"
#include "platform/vulkan_probe.h"
#include "runtime/console.h"
#include "runtime/priority_gate.h"
#include "runtime/text.h"

namespace corvana::assets {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using Plan = std::shared_ptr<const ProvisioningPlan>;
using Path = Result<fs::path>;

// The Zipformer engine always runs on four threads, whatever the machine.
constexpr uint64_t kZipformerThreads = 4;

// A record without an address has no build for this platform: nothing to fetch, and nothing to
// report when it is passed over.
bool has_build(const AssetSpec& spec) { return !spec.url.empty(); }

// Awaitables are built in a statement of their own and then awaited: some compilers mishandle
// temporaries that live inside a co_await expression.
// Every file that cannot be had is named on standard error with the reason, whatever the engine,
// so a stalled download can be told from a failed one.
asio::awaitable<Path> fetch_asset(Plan plan, AssetSpec AssetTable::*record) {
  // The reference points into the plan, which stays alive across the suspension below because the
  // coroutine holds its own shared pointer to it.
  const AssetSpec& spec = plan->assets.*record;
  auto op = ensure_asset(plan->paths.assets, plan->search_dirs, spec, plan->download_limits);
  Path got = co_await std::move(op);
  if (!got) console::err("[asset] Could not get " + spec.file_name + ": " + got.error().text);
  co_return got;
}

// The same for an archive that could not be unpacked: the installers' result, reported.
Path installed(const Path& result, const fs::path& archive) {
  // Only failures are printed; the result passes through unchanged, so a call can wrap an
  // installer directly.
  if (!result) console::err("[asset] Could not install " + rt::path_text(archive.filename()) + ": " + result.error().text);
  return result;
}

// Fetches both archives before testing either, and likewise unpacks both, so one run reports every
// file that is in trouble instead of stopping at the first. Any failure gives a null engine; there
// is no fallback build here.
asio::awaitable<std::shared_ptr<asr::ZipformerEngine>> provision_zipformer(Plan plan) {
  auto fetch_runtime = fetch_asset(plan, &AssetTable::sherpa_runtime);
  Path runtime = co_await std::move(fetch_runtime);
  auto fetch_model = fetch_asset(plan, &AssetTable::zipformer_model);
  Path model = co_await std::move(fetch_model);
  if (!runtime || !model) {
    console::err("[asr] Zipformer download error: " + debug_form(runtime) + " / " + debug_form(model));
    co_return nullptr;
  }
  // Both archives go to the same runtimes folder. The two calls run in turn, which keeps the
  // installers' rule against two of them working on one destination at once.
  Path exe = installed(extract_tar_bz2(*runtime, plan->paths.runtimes, plan->assets.sherpa_marker), *runtime);
  Path encoder = installed(extract_tar_bz2(*model, plan->paths.runtimes, plan->assets.zipformer_marker), *model);
  if (!exe || !encoder) {
    console::err("[asr] Zipformer extract error: " + debug_form(exe) + " / " + debug_form(encoder));
    co_return nullptr;
  }
  // The second extraction yields the path of its marker file, so the parent is the model folder: a
  // marker "m/encoder.onnx" gives runtimes/m.
  ZipformerStart start{*exe, encoder->parent_path(), plan->paths.logs / "zipformer.log", kZipformerThreads};
  auto op = plan->starters.zipformer(std::move(start));
  Result<std::shared_ptr<asr::ZipformerEngine>> started = co_await std::move(op);
  if (!started) {
    console::err("[asr] Zipformer-VI start failed: " + started.error().text);
    co_return nullptr;
  }
  console::out("[asr] Zipformer-VI-30M-INT8 ready (CPU-ONNX, ~29ms/clip, 0 MB VRAM)");
  co_return *started;
}

// Takes the start record by value so that it lives in this coroutine's frame. An awaitable runs
// nothing until it is awaited, so the engine starts at the co_await in the caller, not where this
// is called.
asio::awaitable<Result<std::shared_ptr<asr::WhisperEngine>>> start_whisper_with(Plan plan, WhisperStart start) {
  auto op = plan->starters.whisper(std::move(start));
  co_return co_await std::move(op);
}

// Outcome of the CUDA attempt. A null `whisper` sends run_provisioning to the CPU build; `pho` is
// set only after `whisper` has been, so PhoWhisper never runs beside the CPU build.
struct WhisperSlots {
  std::shared_ptr<asr::WhisperEngine> whisper;
  std::shared_ptr<asr::WhisperEngine> pho;
  bool pho_wanted = false;  // the accuracy profile asked for PhoWhisper beside the CUDA build
};

// The CUDA build with the turbo model, and PhoWhisper beside it in the accuracy profile.
asio::awaitable<WhisperSlots> provision_cuda_whisper(Plan plan, std::shared_ptr<rt::PriorityGate> gate) {
  WhisperSlots slots;
  auto fetch_runtime = fetch_asset(plan, &AssetTable::whisper_cuda_runtime);
  Path runtime = co_await std::move(fetch_runtime);
  auto fetch_turbo = fetch_asset(plan, &AssetTable::whisper_turbo_model);
  Path turbo = co_await std::move(fetch_turbo);
  // Empty slots are the signal to try the CPU build; fetch_asset has already reported the reason.
  if (!runtime || !turbo) co_return slots;
  Path exe = installed(install_whisper_runtime(*runtime, plan->paths.runtimes / "whisper-cuda12"), *runtime);
  if (!exe) co_return slots;

  // The same gate goes to both whisper engines. The last flag, passed on as vi_only, is false for
  // the general engine and true for PhoWhisper below.
  auto cuda_start = start_whisper_with(
      plan, WhisperStart{*exe, *turbo, "CUDA", plan->paths.logs / "whisper_cuda.log", plan->threads, gate, false});
  auto started = co_await std::move(cuda_start);
  if (!started) {
    console::err("[asr] CUDA Whisper fallback to CPU: " + started.error().text);
    co_return slots;
  }
  console::out("[asr] Whisper large-v3-turbo-q5_0 ready (NVIDIA CUDA 12.4, audio_ctx=0)");
  slots.whisper = *started;

  // PhoWhisper needs more video memory than the 4000 MB that admits the CUDA build at all: with
  // 5000 MB the turbo model runs alone, even in the accuracy profile, and PhoWhisper is not
  // counted as missing.
  if (plan->profile != config::PerfProfile::accuracy || plan->hardware.cuda_vram_mb < 6000) co_return slots;
  // Set before the download, so that any later failure leaves `pho` null with this flag on, which
  // puts PhoWhisper in the list of missing engines. The general engine is returned either way.
  slots.pho_wanted = true;
  auto fetch_pho_model = fetch_asset(plan, &AssetTable::phowhisper_model);
  Path pho_model = co_await std::move(fetch_pho_model);
  if (!pho_model) co_return slots;
  auto pho_start = start_whisper_with(
      plan, WhisperStart{*exe, *pho_model, "CUDA", plan->paths.logs / "pho_cuda.log", plan->threads, gate, true});
  auto pho = co_await std::move(pho_start);
  if (pho) {
    console::out("[asr] PhoWhisper-small ready (NVIDIA CUDA 12.4)");
    slots.pho = *pho;
  }
  co_return slots;
}

// The CPU build with BLAS, or the plain CPU build when the BLAS archive cannot be had; either is
// labelled "BLAS".
asio::awaitable<std::shared_ptr<asr::WhisperEngine>> provision_cpu_whisper(Plan plan, std::shared_ptr<rt::PriorityGate> gate) {
  // Starts as an error so that the test below covers both a platform without a BLAS build and a
  // failed download. This text is never printed, since the plain build's result replaces it.
  Path runtime = make_error("no BLAS build");
  if (has_build(plan->assets.whisper_blas_runtime)) {
    auto fetch_blas = fetch_asset(plan, &AssetTable::whisper_blas_runtime);
    runtime = co_await std::move(fetch_blas);
  }
  if (!runtime) {
    auto fetch_plain = fetch_asset(plan, &AssetTable::whisper_cpu_runtime);
    runtime = co_await std::move(fetch_plain);
  }
  auto fetch_model = fetch_asset(plan, &AssetTable::whisper_base_model);
  Path model = co_await std::move(fetch_model);
  if (!runtime || !model) co_return nullptr;
  // Both the BLAS and the plain build are unpacked into this one folder.
  Path exe = installed(install_whisper_runtime(*runtime, plan->paths.runtimes / "whisper-blas"), *runtime);
  if (!exe) co_return nullptr;
  auto cpu_start = start_whisper_with(
      plan, WhisperStart{*exe, *model, "BLAS", plan->paths.logs / "whisper_blas.log", plan->threads, gate, false});
  auto started = co_await std::move(cpu_start);
  if (!started) {
    console::err("[asr] BLAS Whisper failed: " + started.error().text);
    co_return nullptr;
  }
  console::out("[asr] Whisper " + (*started)->model_label + " ready (CPU BLAS, audio_ctx=0)");
  co_return *started;
}

asio::awaitable<Result<std::shared_ptr<nmt::NmtEngine>>> start_nmt_with(Plan plan, NmtStart start) {
  auto op = plan->starters.nmt(std::move(start));
  co_return co_await std::move(op);
}

// The model comes first because the Vulkan and the CPU route both use it; without it no runtime is
// fetched. A failure to fetch, unpack or start the Vulkan build leads on to the CPU build.
asio::awaitable<std::shared_ptr<nmt::NmtEngine>> provision_translation(Plan plan) {
  auto fetch_model = fetch_asset(plan, &AssetTable::gemma_model);
  Path model = co_await std::move(fetch_model);
  if (!model) co_return nullptr;

  // The eco profile stays on the CPU and never runs the probe. A plan without a probe counts as
  // having no Vulkan.
  if (plan->profile != config::PerfProfile::eco && plan->vulkan_present && plan->vulkan_present()) {
    auto fetch_runtime = fetch_asset(plan, &AssetTable::llama_vulkan_runtime);
    Path runtime = co_await std::move(fetch_runtime);
    // A failed download is handed on as it is, not through installed(), because fetch_asset has
    // already reported it.
    Path exe = runtime ? installed(install_llama_runtime(*runtime, plan->paths.runtimes / "llama-vulkan"), *runtime)
                       : runtime;
    if (exe) {
      // The final number is passed on as ngl: 99 here, 0 for the CPU build.
      auto vulkan_start = start_nmt_with(
          plan, NmtStart{*exe, *model, "Vulkan-GPU", plan->paths.logs / "nmt_vulkan.log", plan->threads, 99});
      auto started = co_await std::move(vulkan_start);
      if (started) {
        console::out("[nmt] Offline NMT Gemma-3-1B-IT ready (Vulkan-GPU, ~180ms/sentence, 0 Chrome dependency)");
        co_return *started;
      }
      console::err("[nmt] Vulkan NMT fallback to CPU: " + started.error().text);
    }
  }

  auto fetch_runtime = fetch_asset(plan, &AssetTable::llama_cpu_runtime);
  Path runtime = co_await std::move(fetch_runtime);
  if (!runtime) co_return nullptr;
  Path exe = installed(install_llama_runtime(*runtime, plan->paths.runtimes / "llama-cpu"), *runtime);
  if (!exe) co_return nullptr;
  auto cpu_start =
      start_nmt_with(plan, NmtStart{*exe, *model, "CPU", plan->paths.logs / "nmt_cpu.log", plan->threads, 0});
  auto started = co_await std::move(cpu_start);
  if (!started) {
    console::err("[nmt] CPU NMT failed: " + started.error().text);
    co_return nullptr;
  }
  console::out("[nmt] Offline NMT Gemma-3-1B-IT ready (CPU, 0 Chrome dependency)");
  co_return *started;
}

// ---------------------------------------------------------------------------------------------
// The real engine starts.

asio::awaitable<Result<std::shared_ptr<asr::ZipformerEngine>>> start_zipformer_engine(ZipformerStart s) {
  // The process is started first and then handed over to the engine object, which also receives
  // the same paths and thread count. `s` is a by-value parameter, so it outlives the awaited
  // start.
  auto op = asr::start_zipformer(s.exe_path, s.model_dir, s.log_path, s.threads);
  Result<asr::AsrProcess> process = co_await std::move(op);
  if (!process) co_return process.error();
  co_return asr::make_zipformer_engine(s.exe_path, s.model_dir, s.log_path, s.threads, std::move(*process));
}

asio::awaitable<Result<std::shared_ptr<asr::WhisperEngine>>> start_whisper_engine(WhisperStart s) {
  auto op = asr::start_whisper(s.exe_path, s.model_path, s.backend, s.log_path, s.threads, s.inference_gate, s.vi_only);
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::shared_ptr<nmt::NmtEngine>>> start_nmt_engine(NmtStart s) {
  auto op = nmt::start_nmt(s.exe_path, s.model_path, s.label, s.log_path, static_cast<std::size_t>(s.threads), s.ngl);
  co_return co_await std::move(op);
}

// Puts the text in double quotes with a backslash before each quote and backslash: C:\a becomes
// "C:\\a". Other characters, line breaks included, pass unchanged.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Joins the names with commas, so Whisper and Offline NMT give "Whisper, Offline NMT". An empty
// list would leave the name part blank; run_provisioning calls this only when something is
// missing.
std::string missing_engines_line(const std::vector<std::string>& engines, const config::HomePaths& paths) {
  std::string names;
  for (const std::string& e : engines) names += (names.empty() ? "" : ", ") + e;
  return "[asset] Missing engines: " + names + "; their files go in " + rt::path_text(paths.assets) +
         " (archives are unpacked into " + rt::path_text(paths.runtimes) + "): place them there by hand and start again";
}

// Shows success and failure in one form, so a message can print two results side by side even when
// only one of them failed.
std::string debug_form(const Result<fs::path>& r) {
  return r ? "Ok(" + debug_quoted(r->string()) + ")" : "Err(" + debug_quoted(r.error().text) + ")";
}

EngineStarters real_engine_starters() {
  return EngineStarters{start_zipformer_engine, start_whisper_engine, start_nmt_engine};
}

// Moves the plan into shared, constant storage, so every step can keep it alive without copying
// it.
asio::awaitable<ProvisionedEngines> run_provisioning(ProvisioningPlan plan_in) {
  const Plan plan = std::make_shared<const ProvisioningPlan>(std::move(plan_in));

  auto zipformer_step = provision_zipformer(plan);
  auto zipformer = co_await std::move(zipformer_step);

  // Made before any whisper engine starts, also when none will: every whisper engine shares it, so
  // the general and the PhoWhisper engine never recognise at the same time.
  auto whisper_gate = std::make_shared<rt::PriorityGate>();
  // Starts with no engines, so when the CUDA attempt is passed over, for example with 3500 MB of
  // video memory, the test after it goes straight to the CPU build.
  WhisperSlots whisper;
  const config::HardwareInfo& hw = plan->hardware;
  // Without a CUDA build of whisper.cpp for this platform the attempt could only fail, after
  // fetching (and at every later start verifying) a large model that nothing else uses.
  if (hw.cuda_available && hw.cuda_vram_mb >= 4000 && plan->profile != config::PerfProfile::eco &&
      has_build(plan->assets.whisper_cuda_runtime)) {
    auto cuda_step = provision_cuda_whisper(plan, whisper_gate);
    whisper = co_await std::move(cuda_step);
  }
  if (!whisper.whisper) {
    auto cpu_step = provision_cpu_whisper(plan, whisper_gate);
    whisper.whisper = co_await std::move(cpu_step);
  }

  std::shared_ptr<nmt::NmtEngine> translation;
  if (!plan->no_nmt) {
    auto translation_step = provision_translation(plan);
    translation = co_await std::move(translation_step);
  }

  ProvisionedEngines out;
  // The recogniser set is created even if every engine in it is null, so `asr` itself is never
  // null; `nmt` is null when translation is switched off or failed.
  out.asr = std::make_shared<const asr::AsrEngines>(asr::AsrEngines{whisper.whisper, zipformer, whisper.pho});
  out.nmt = translation;
  std::optional<std::pair<std::string, std::string>> pair;
  if (translation) pair.emplace(translation->model_name, translation->backend);
  console::out("[ready] Topology: " + asr::build_engine_status(*out.asr, pair).status_summary);

  // Only engines that were asked for count as missing: translation is left out under no_nmt, and
  // PhoWhisper unless it was wanted.
  std::vector<std::string> missing;
  if (!zipformer) missing.push_back("Zipformer-VI");
  if (!whisper.whisper) missing.push_back("Whisper");
  if (whisper.pho_wanted && !whisper.pho) missing.push_back("PhoWhisper");
  if (!plan->no_nmt && !translation) missing.push_back("Offline NMT");
  if (!missing.empty()) console::err(missing_engines_line(missing, plan->paths));
  co_return out;
}

// Builds the list in a fixed order: beside the program, the working folder, its parent, then local
// application data. A working folder /a/b gives /a/b/bench_cache/assets and /a/bench_cache/assets.
// Absent inputs are skipped; folders are neither checked for existence nor freed of duplicates.
std::vector<fs::path> asset_search_dirs_from(const std::optional<fs::path>& executable,
                                             const std::optional<fs::path>& working_dir,
                                             const std::optional<fs::path>& local_app_data) {
  std::vector<fs::path> dirs;
  // A bare file name has no parent and would give a path relative to the working folder; a root is
  // its own parent. Both are skipped.
  if (executable && executable->has_parent_path() && executable->parent_path() != *executable) {
    dirs.push_back(executable->parent_path() / "assets");
  }
  if (working_dir) {
    dirs.push_back(*working_dir / "bench_cache" / "assets");
    // The root folder has no parent.
    if (working_dir->has_relative_path() && working_dir->has_parent_path()) {
      dirs.push_back(working_dir->parent_path() / "bench_cache" / "assets");
    }
  }
  if (local_app_data) dirs.push_back(*local_app_data / "Corvana" / "assets");
  return dirs;
}

std::vector<fs::path> asset_search_dirs() {
  // The error code overload keeps current_path from throwing; a failed lookup just leaves that
  // folder out of the search.
  std::error_code ec;
  std::optional<fs::path> executable;
  if (auto exe = platform::running_executable()) executable = std::move(*exe);
  std::optional<fs::path> working_dir;
  if (fs::path cwd = fs::current_path(ec); !ec) working_dir = std::move(cwd);
  return asset_search_dirs_from(executable, working_dir, platform::local_app_data_dir());
}

asio::awaitable<ProvisionedEngines> provision_engines(config::HomePaths paths, config::HardwareInfo hardware,
                                                      config::PerfProfile profile, bool no_nmt) {
  auto op = provision_engines(std::move(paths), std::move(hardware), profile, no_nmt, pinned_asset_table());
  co_return co_await std::move(op);
}

asio::awaitable<ProvisionedEngines> provision_engines(config::HomePaths paths, config::HardwareInfo hardware,
                                                      config::PerfProfile profile, bool no_nmt, AssetTable assets) {
  ProvisioningPlan plan;
  plan.paths = std::move(paths);
  // Reads the core count before `hardware` is moved into the plan two lines further down; keep
  // this order.
  plan.threads = config::worker_thread_count(hardware.cpu_logical_cores);
  plan.search_dirs = asset_search_dirs();
  plan.hardware = std::move(hardware);
  plan.profile = profile;
  plan.no_nmt = no_nmt;
  plan.assets = std::move(assets);
  // Stored as a call, so the probe runs only if provision_translation gets that far.
  plan.vulkan_present = [] { return platform::vulkan_loader_present(); };
  plan.starters = real_engine_starters();
  auto op = run_provisioning(std::move(plan));
  co_return co_await std::move(op);
}

}  // namespace corvana::assets
