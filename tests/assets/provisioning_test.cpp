#include "assets/provisioning.h"

#include <gtest/gtest.h>

#include <set>

#include "asr/whisper_engine.h"
#include "asr/zipformer_engine.h"
#include "assets/installers.h"
#include "platform/desktop_shortcut.h"
#include "runtime/text.h"
#include "support/test_env.h"
#include "test_support.h"

namespace corvana::assets {
namespace {

using namespace corvana::assets::testing;
namespace asio = boost::asio;

// Both names serve as the top folder inside an archive and as the folder expected under runtimes,
// so a change here must also be made in the literal paths of kZipStart.
constexpr const char* kSherpaTop = "sherpa-onnx-v2.0.1-linux-x64-shared-no-tts";
constexpr const char* kZipformerTop = "sherpa-onnx-zipformer-vi-30M-int8-2026-02-09";

// The archives and models of the test table, served by the local server.
struct Fixtures {
  // The keys have to equal the file_name of the records in the asset table, because World::table
  // looks the bytes up by that name and World serves them under it.
  std::map<std::string, std::string> files;  // file name -> bytes

  Fixtures() {
    TarBuilder sherpa;
    // The program and library sit below one top folder, and the library is also reachable through
    // a symlink. EngineProgramsAreInstalledWhereTheyAreStarted reads through that link, so
    // unpacking has to keep links working.
    sherpa.dir(std::string(kSherpaTop) + "/")
        .file(std::string(kSherpaTop) + "/bin/sherpa-onnx-offline-websocket-server", "sherpa program", 0755)
        .file(std::string(kSherpaTop) + "/lib/libonnxruntime.so.1.17.1", "onnx")
        .symlink(std::string(kSherpaTop) + "/lib/libonnxruntime.so", "libonnxruntime.so.1.17.1");
    files["sherpa-onnx-v2.0.1-linux-x64-shared-no-tts.tar.bz2"] = bzip2(sherpa.bytes());
    TarBuilder zipformer;
    // Unlike the sherpa archive, this one has no entry for its top folder, so unpacking has to
    // create the folder from the file paths alone.
    zipformer.file(std::string(kZipformerTop) + "/encoder.int8.onnx", "encoder")
        .file(std::string(kZipformerTop) + "/tokens.txt", "tokens");
    files["sherpa-onnx-zipformer-vi-30M-int8-2026-02-09.tar.bz2"] = bzip2(zipformer.bytes());
    files["whisper-cuda.tar.gz"] = whisper_build("cuda");
    files["whisper-blas.tar.gz"] = whisper_build("blas");
    files["whisper-bin-ubuntu-x64.tar.gz"] = whisper_build("plain");
    files["llama-b12819-bin-ubuntu-vulkan-x64.tar.gz"] = llama_build("vulkan");
    files["llama-b12202-bin-ubuntu-x64.tar.gz"] = llama_build("cpu");
    // Models are plain bytes rather than archives: the engine starts are faked, so nothing ever
    // parses them, and their hash is computed from whatever text stands here.
    files["ggml-large-v3-turbo-q5_0.bin"] = "turbo model";
    files["ggml-phowhisper-small-q5_0.bin"] = "pho model";
    files["ggml-base-q5_1.bin"] = "base model";
    files["gemma-3-1b-it-Q4_K_M.gguf"] = "gemma model";
  }

  // The kind is written into the program's text so that a test can tell which build was installed.
  // That matters because the plain build lands in the same folder as the BLAS build. The entries
  // lie at the archive's root, with no top folder.
  static std::string whisper_build(const std::string& kind) {
    TarBuilder t;
    t.file("whisper-server", kind + " whisper-server", 0755).file("libwhisper.so.1", kind).symlink("libwhisper.so", "libwhisper.so.1");
    return gzip(t.bytes());
  }
  // The program lies under llama-b1/ here, yet it is expected directly at
  // runtimes/llama-vulkan/llama-server, so installing has to drop that folder level.
  static std::string llama_build(const std::string& kind) {
    TarBuilder t;
    t.file("llama-b1/llama-server", kind + " llama-server", 0755).file("llama-b1/libllama.so", kind);
    return gzip(t.bytes());
  }
};

// Built on first use and then shared by all Worlds, so the archives are compressed once per test
// process. Callers get a const reference, which keeps one test from changing the bytes another
// relies on.
const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

// Stand-in engine starts: they record what they were asked and fail where told to.
class FakeStarters {
 public:
  explicit FakeStarters(fs::path home) : home_(std::move(home)) {}

  // The log file name is the key because it separates starts that otherwise look alike: Whisper
  // and PhoWhisper run the same program on the same backend but log to whisper_cuda.log and
  // pho_cuda.log.
  std::set<std::string> failing_logs;  // starts that fail, named by their log file
  // One line per start attempt, in order. A line is added before the failure check, so a start
  // that fails still appears here.
  std::vector<std::string> calls;
  // Holds the gate from each whisper start, failed ones included. Keeping the shared pointers lets
  // a test compare identity, not just equal settings.
  std::vector<std::shared_ptr<rt::PriorityGate>> gates;

  // The lambdas capture this object, so it must outlive any plan that holds them. They are not
  // coroutines themselves: they hand back the awaitable of a member coroutine, which takes its
  // request by value, so the request lives in the coroutine's frame for as long as the start runs.
  EngineStarters starters() {
    return EngineStarters{[this](ZipformerStart s) { return zipformer(std::move(s)); },
                          [this](WhisperStart s) { return whisper(std::move(s)); },
                          [this](NmtStart s) { return nmt(std::move(s)); }};
  }

 private:
  // Paths are made relative to the data folder and written with forward slashes, so the expected
  // lines can be constants although each World has its own temporary folder. For example,
  // {home}/logs/nmt_cpu.log becomes logs/nmt_cpu.log.
  std::string rel(const fs::path& p) const { return fs::relative(p, home_).generic_string(); }

  asio::awaitable<Result<std::shared_ptr<asr::ZipformerEngine>>> zipformer(ZipformerStart s) {
    // An asio awaitable does not run until it is awaited, so this line records a start that was
    // really carried out, not merely one that was prepared.
    calls.push_back("zipformer " + rel(s.exe_path) + " " + rel(s.model_dir) + " " + rel(s.log_path) + " threads=" +
                    std::to_string(s.threads));
    if (failing_logs.contains(s.log_path.filename().string())) co_return make_error("sherpa-onnx exited early");
    auto e = std::make_shared<asr::ZipformerEngine>();
    e->exe_path = s.exe_path;
    co_return e;
  }

  asio::awaitable<Result<std::shared_ptr<asr::WhisperEngine>>> whisper(WhisperStart s) {
    calls.push_back("whisper " + rel(s.exe_path) + " " + rel(s.model_path) + " " + s.backend + " " + rel(s.log_path) +
                    " threads=" + std::to_string(s.threads) + " vi_only=" + std::to_string(s.vi_only));
    // Taken before the failure check, so gates has the same number of entries as there are whisper
    // lines in calls.
    gates.push_back(s.inference_gate);
    if (failing_logs.contains(s.log_path.filename().string())) {
      co_return make_error("whisper-server (" + s.backend + ") failed healthcheck. Log: no GPU");
    }
    auto e = std::make_shared<asr::WhisperEngine>();
    // The label is worked out from the model path by the real asr function, so the names in the
    // expected ready and topology lines, such as large-v3-turbo-q5_0, test that function as well.
    e->model_label = asr::whisper_model_label(s.model_path);
    e->backend = s.backend;
    e->inference_gate = s.inference_gate;
    e->vi_only = s.vi_only;
    co_return e;
  }

  asio::awaitable<Result<std::shared_ptr<nmt::NmtEngine>>> nmt(NmtStart s) {
    calls.push_back("nmt " + rel(s.exe_path) + " " + rel(s.model_path) + " " + s.label + " " + rel(s.log_path) +
                    " threads=" + std::to_string(s.threads) + " ngl=" + std::to_string(s.ngl));
    if (failing_logs.contains(s.log_path.filename().string())) {
      co_return make_error("llama-server (" + std::to_string(s.ngl) + " ngl) failed healthcheck");
    }
    // The handle repeats the label, threads and ngl of the request. The Vulkan-GPU or CPU shown in
    // the expected ready line can therefore be traced back to what provisioning asked for.
    auto e = std::make_shared<nmt::NmtEngine>();
    e->backend = s.label;
    e->threads = static_cast<std::size_t>(s.threads);
    e->ngl = s.ngl;
    co_return e;
  }

  fs::path home_;
};

// What one run of a plan left behind. Standard output is split in two so that tests can compare
// the engine lines exactly without also fixing the text of the download messages; standard error
// is kept whole, including its \"[asset]\" lines.
struct PlanRun {
  ProvisionedEngines engines;
  std::string out;  // standard output without the "[asset]" lines
  std::string asset_lines;
  std::string err;
};

// One data folder, one server with the test table's files and one set of stand-in starters.
class World {
 public:
  World() {
    // Both spellings of the proxy variables are cleared so that a proxy configured on the
    // developer's machine cannot take the requests meant for the local server. The environment
    // belongs to the whole process, and the old values are not put back here.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      test_env::set(v, std::nullopt);
    }
    // Everything is served by default, and a test takes files away afterwards with missing or
    // replaces a route with its own archive.
    for (const auto& [name, bytes] : fixtures().files) server.route("/" + name, Reply{.headers = {}, .body = bytes});
    fs::create_directories(paths.logs);
  }

  // The Linux table with its records pointed at the local server. The CUDA and BLAS records,
  // which have no Linux build, get test builds so that their paths can be exercised.
  AssetTable table() {
    AssetTable t = linux_asset_table();
    // These names must be set before the loop below, which finds the bytes by file_name. A name
    // without a fixture makes at() throw std::out_of_range, so a renamed record shows up at once.
    t.whisper_cuda_runtime.file_name = "whisper-cuda.tar.gz";
    t.whisper_blas_runtime.file_name = "whisper-blas.tar.gz";
    for (AssetSpec* s : {&t.sherpa_runtime, &t.zipformer_model, &t.whisper_cuda_runtime, &t.whisper_turbo_model,
                         &t.phowhisper_model, &t.whisper_blas_runtime, &t.whisper_cpu_runtime, &t.whisper_base_model,
                         &t.gemma_model, &t.llama_vulkan_runtime, &t.llama_cpu_runtime}) {
      const std::string& bytes = fixtures().files.at(s->file_name);
      s->url = server.url("/" + s->file_name);
      // The hash always comes from the good fixture bytes. A test that serves different bytes has
      // to set sha256 again on its plan, or its archive no longer matches the record.
      s->sha256 = sha256_hex(bytes);
      s->max_bytes = 1 << 20;
    }
    return t;
  }

  // Builds a fresh plan for this World's folders, server and starters. Its callbacks point back
  // into the World, so the plan must not outlive it. search_dirs is left at its default, and a
  // test that wants local copies to be found fills it in afterwards.
  ProvisioningPlan plan(config::HardwareInfo hw, config::PerfProfile profile, bool vulkan, bool no_nmt = false) {
    ProvisioningPlan p;
    p.paths = paths;
    p.hardware = std::move(hw);
    p.profile = profile;
    p.threads = 3;
    p.no_nmt = no_nmt;
    p.assets = table();
    p.download_limits.stall_window = std::chrono::seconds(20);
    // Counts the questions as well as answering them, so a test can prove that the Vulkan check
    // was skipped and not merely that its answer was ignored.
    p.vulkan_present = [vulkan, this] {
      ++vulkan_asked;
      return vulkan;
    };
    p.starters = fake.starters();
    return p;
  }

  // Replaces the route set up by the constructor, so it has to be called before run_plan. The
  // asset table is unaffected, since its hashes come from the fixtures and not from the server.
  void missing(const std::string& file_name) { server.route("/" + file_name, Reply{.status = 404, .reason = "Not Found"}); }

  PlanRun run_plan(ProvisioningPlan p) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures are already on at this point and have to stay on until the coroutine has run
    // to its end, because provisioning reports by printing. They redirect the streams of the whole
    // process, so plans cannot be run in parallel.
    PlanRun r;
    r.engines = run(run_provisioning(std::move(p)));
    // The leading :: is needed: the using directive at the top brings in names from
    // corvana::assets::testing, and inside this namespace a plain testing would find that one
    // instead of GoogleTest's.
    const std::string out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    std::istringstream lines(out);
    // getline removes the line end, so it is added back to keep the text comparable with the
    // expected strings. A last line printed without a line end would gain one here.
    for (std::string line; std::getline(lines, line);) {
      (line.starts_with("[asset] ") ? r.asset_lines : r.out) += line + "\n";
    }
    return r;
  }

  // Lists the requested file names in order, those answered with 404 included, so it shows what
  // was attempted and not what arrived. \"GET /whisper-blas.tar.gz\" becomes
  // \"whisper-blas.tar.gz\".
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const std::string& r : server.requests()) out.push_back(r.substr(5));  // after "GET /"
    return out;
  }

  // Expected texts are built before the temporary folder is known, so they carry the marker
  // {home}, six characters long, and it is filled in here wherever it occurs. The search restarts
  // from the beginning after each replacement, so the folder's own path must not contain the
  // marker.
  std::string with_home(std::string text) const {
    for (size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home.path().string());
    return text;
  }

  // The order of these members matters: paths and fake are initialised from home and must come
  // after it. Members are destroyed in reverse, so the server is gone before the folder object is.
  TempDir home;
  config::HomePaths paths{home.path(), home / "assets", home / "runtimes", home / "logs"};
  HttpServer server;
  FakeStarters fake{home.path()};
  int vulkan_asked = 0;
};

// The driver number 12040 is what the ready lines show as CUDA 12.4: 12 thousands for the major
// version and 4 tens for the minor. Without CUDA the memory is forced to 0, so gpu(8000, false)
// describes a machine with 0 MiB whatever the caller passed.
config::HardwareInfo gpu(uint64_t vram_mb, bool available = true) {
  config::HardwareInfo hw;
  hw.cpu_logical_cores = 7;
  hw.cuda_available = available;
  hw.cuda_driver_api = 12040;
  hw.cuda_vram_mb = available ? vram_mb : 0;
  return hw;
}
config::HardwareInfo no_gpu() { return gpu(0, false); }

const std::string kSherpa = "sherpa-onnx-v2.0.1-linux-x64-shared-no-tts.tar.bz2";
const std::string kZipModel = "sherpa-onnx-zipformer-vi-30M-int8-2026-02-09.tar.bz2";
// Zipformer is expected with 4 threads, while the whisper and translation starts get the plan's 3,
// so its count is not simply ProvisioningPlan::threads.
const std::string kZipStart =
    "zipformer runtimes/sherpa-onnx-v2.0.1-linux-x64-shared-no-tts/bin/sherpa-onnx-offline-websocket-server "
    "runtimes/sherpa-onnx-zipformer-vi-30M-int8-2026-02-09 logs/zipformer.log threads=4";
const std::string kZipReady = "[asr] Zipformer-VI-30M-INT8 ready (CPU-ONNX, ~29ms/clip, 0 MB VRAM)\n";
// The same line is expected when the plain build stands in for the BLAS one, since it goes into
// the same folder and keeps the BLAS label. To tell the two apart, look at the fetched files or at
// the text of the installed program.
const std::string kCpuWhisperStart =
    "whisper runtimes/whisper-blas/whisper-server assets/ggml-base-q5_1.bin BLAS logs/whisper_blas.log threads=3 vi_only=0";
const std::string kCudaWhisperStart =
    "whisper runtimes/whisper-cuda12/whisper-server assets/ggml-large-v3-turbo-q5_0.bin CUDA logs/whisper_cuda.log "
    "threads=3 vi_only=0";
// PhoWhisper runs the program of the CUDA Whisper start. It differs in model, log file and
// vi_only=1, which to_string prints for true.
const std::string kPhoStart =
    "whisper runtimes/whisper-cuda12/whisper-server assets/ggml-phowhisper-small-q5_0.bin CUDA logs/pho_cuda.log "
    "threads=3 vi_only=1";
// The Vulkan start asks for 99 GPU layers and the CPU start below for 0. The number comes back in
// the failure texts, as in \"llama-server (99 ngl) failed healthcheck\".
const std::string kVulkanStart =
    "nmt runtimes/llama-vulkan/llama-server assets/gemma-3-1b-it-Q4_K_M.gguf Vulkan-GPU logs/nmt_vulkan.log threads=3 ngl=99";
const std::string kCpuNmtStart =
    "nmt runtimes/llama-cpu/llama-server assets/gemma-3-1b-it-Q4_K_M.gguf CPU logs/nmt_cpu.log threads=3 ngl=0";
const std::string kCpuWhisperReady = "[asr] Whisper base-q5_1 ready (CPU BLAS, audio_ctx=0)\n";
const std::string kCudaWhisperReady = "[asr] Whisper large-v3-turbo-q5_0 ready (NVIDIA CUDA 12.4, audio_ctx=0)\n";
const std::string kPhoReady = "[asr] PhoWhisper-small ready (NVIDIA CUDA 12.4)\n";
const std::string kVulkanReady =
    "[nmt] Offline NMT Gemma-3-1B-IT ready (Vulkan-GPU, ~180ms/sentence, 0 Chrome dependency)\n";
const std::string kCpuNmtReady = "[nmt] Offline NMT Gemma-3-1B-IT ready (CPU, 0 Chrome dependency)\n";

// The line of a file that could not be had (here: answered 404).
std::string not_had(const std::string& file) {
  return "[asset] Could not get " + file + ": download " + file + " HTTP 404 Not Found\n";
}
// Takes the engine names already joined, for example \"Zipformer-VI, Whisper, Offline NMT\". The
// result still contains {home}, so it has to pass through with_home before it is compared.
std::string missing_line(const std::string& engines) {
  return "[asset] Missing engines: " + engines +
         "; their files go in {home}/assets (archives are unpacked into {home}/runtimes): place them there by hand "
         "and start again\n";
}

// One row of the decision table: the machine and options, then the faults to inject, then the
// expected results. Rows are filled in by position, so a field added or moved here shifts the
// meaning of every row below.
struct PlanCase {
  const char* name;
  config::HardwareInfo hw;
  config::PerfProfile profile;
  bool vulkan;
  bool no_nmt;
  std::vector<std::string> missing;       // files that answer 404
  std::set<std::string> failing_starts;   // by log file name
  std::vector<std::string> want_fetched;  // in order
  std::vector<std::string> want_starts;
  // Compared as it stands, without the \"[asset]\" lines and without filling in {home}; only
  // want_err may use that marker.
  std::string want_out;
  std::string want_err;
};

// Rows come in pairs around the memory limits. In the auto profile 3999 MiB goes straight to the
// CPU build and 4000 MiB tries CUDA; in the accuracy profile 5999 MiB gets CUDA Whisper alone and
// 6000 MiB adds PhoWhisper. The eco row has 24000 MiB and a Vulkan loader and still expects CPU
// builds throughout. The remaining rows break one step or more and follow the fallback.
TEST(Provisioning, DecisionTable) {
  using P = config::PerfProfile;
  const std::string topology_cpu =
      "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: base-q5_1 (BLAS) · Dịch offline: gemma-3-1b-it-Q4_K_M (CPU)\n";
  const std::string topology_cuda_cpu_nmt =
      "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: large-v3-turbo-q5_0 (CUDA) · Dịch offline: gemma-3-1b-it-Q4_K_M (CPU)\n";
  const std::vector<std::string> cpu_whisper_files = {"whisper-blas.tar.gz", "ggml-base-q5_1.bin"};
  // For speech engines the runtime and the model are both fetched even if the first fails: with
  // whisper-cuda.tar.gz missing, the turbo model is still requested before the CPU files.
  // Translation works the other way round: the model comes first, and without it no llama runtime
  // is requested. PhoWhisper is named as missing when its own start fails, but not when CUDA
  // Whisper failed before it, because then it was never tried. An engine turned off by no_nmt is
  // not reported as missing either.
  const std::vector<PlanCase> cases = {
      {"no GPU, auto, Vulkan loader present", no_gpu(), P::auto_, true, false, {}, {},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin", "gemma-3-1b-it-Q4_K_M.gguf",
        "llama-b12819-bin-ubuntu-vulkan-x64.tar.gz"},
       {kZipStart, kCpuWhisperStart, kVulkanStart},
       kZipReady + kCpuWhisperReady + kVulkanReady +
           "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: base-q5_1 (BLAS) · Dịch offline: gemma-3-1b-it-Q4_K_M "
           "(Vulkan-GPU)\n",
       ""},
      {"3999 MiB: no CUDA attempt", gpu(3999), P::auto_, false, false, {}, {},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin", "gemma-3-1b-it-Q4_K_M.gguf",
        "llama-b12202-bin-ubuntu-x64.tar.gz"},
       {kZipStart, kCpuWhisperStart, kCpuNmtStart}, kZipReady + kCpuWhisperReady + kCpuNmtReady + topology_cpu, ""},
      {"4000 MiB: CUDA", gpu(4000), P::auto_, false, false, {}, {},
       {kSherpa, kZipModel, "whisper-cuda.tar.gz", "ggml-large-v3-turbo-q5_0.bin", "gemma-3-1b-it-Q4_K_M.gguf",
        "llama-b12202-bin-ubuntu-x64.tar.gz"},
       {kZipStart, kCudaWhisperStart, kCpuNmtStart},
       kZipReady + kCudaWhisperReady + kCpuNmtReady + topology_cuda_cpu_nmt, ""},
      {"accuracy with 5999 MiB: CUDA whisper only", gpu(5999), P::accuracy, false, false, {}, {},
       {kSherpa, kZipModel, "whisper-cuda.tar.gz", "ggml-large-v3-turbo-q5_0.bin", "gemma-3-1b-it-Q4_K_M.gguf",
        "llama-b12202-bin-ubuntu-x64.tar.gz"},
       {kZipStart, kCudaWhisperStart, kCpuNmtStart},
       kZipReady + kCudaWhisperReady + kCpuNmtReady + topology_cuda_cpu_nmt, ""},
      {"accuracy with 6000 MiB: PhoWhisper too", gpu(6000), P::accuracy, false, false, {}, {},
       {kSherpa, kZipModel, "whisper-cuda.tar.gz", "ggml-large-v3-turbo-q5_0.bin", "ggml-phowhisper-small-q5_0.bin",
        "gemma-3-1b-it-Q4_K_M.gguf", "llama-b12202-bin-ubuntu-x64.tar.gz"},
       {kZipStart, kCudaWhisperStart, kPhoStart, kCpuNmtStart},
       kZipReady + kCudaWhisperReady + kPhoReady + kCpuNmtReady + topology_cuda_cpu_nmt, ""},
      {"accuracy without CUDA: no PhoWhisper", gpu(8000, false), P::accuracy, false, false, {}, {},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin", "gemma-3-1b-it-Q4_K_M.gguf",
        "llama-b12202-bin-ubuntu-x64.tar.gz"},
       {kZipStart, kCpuWhisperStart, kCpuNmtStart}, kZipReady + kCpuWhisperReady + kCpuNmtReady + topology_cpu, ""},
      {"eco on a large GPU with the Vulkan loader", gpu(24000), P::eco, true, false, {}, {},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin", "gemma-3-1b-it-Q4_K_M.gguf",
        "llama-b12202-bin-ubuntu-x64.tar.gz"},
       {kZipStart, kCpuWhisperStart, kCpuNmtStart}, kZipReady + kCpuWhisperReady + kCpuNmtReady + topology_cpu, ""},
      {"CUDA start fails: CPU attempt with its own downloads, no PhoWhisper", gpu(8000), P::accuracy, false, false, {},
       {"whisper_cuda.log"},
       {kSherpa, kZipModel, "whisper-cuda.tar.gz", "ggml-large-v3-turbo-q5_0.bin", "whisper-blas.tar.gz",
        "ggml-base-q5_1.bin", "gemma-3-1b-it-Q4_K_M.gguf", "llama-b12202-bin-ubuntu-x64.tar.gz"},
       {kZipStart, kCudaWhisperStart, kCpuWhisperStart, kCpuNmtStart},
       kZipReady + kCpuWhisperReady + kCpuNmtReady + topology_cpu,
       "[asr] CUDA Whisper fallback to CPU: whisper-server (CUDA) failed healthcheck. Log: no GPU\n"},
      {"CUDA runtime download fails: named, then the CPU attempt", gpu(8000), P::auto_, false, true, {"whisper-cuda.tar.gz"}, {},
       {kSherpa, kZipModel, "whisper-cuda.tar.gz", "ggml-large-v3-turbo-q5_0.bin", "whisper-blas.tar.gz",
        "ggml-base-q5_1.bin"},
       {kZipStart, kCpuWhisperStart},
       kZipReady + kCpuWhisperReady +
           "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: base-q5_1 (BLAS) · Dịch offline: Browser Translator\n",
       not_had("whisper-cuda.tar.gz")},
      {"PhoWhisper start fails: no line of its own, named among the missing engines", gpu(8000), P::accuracy, false, true, {}, {"pho_cuda.log"},
       {kSherpa, kZipModel, "whisper-cuda.tar.gz", "ggml-large-v3-turbo-q5_0.bin", "ggml-phowhisper-small-q5_0.bin"},
       {kZipStart, kCudaWhisperStart, kPhoStart},
       kZipReady + kCudaWhisperReady +
           "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: large-v3-turbo-q5_0 (CUDA) · Dịch offline: Browser "
           "Translator\n",
       missing_line("PhoWhisper")},
      {"BLAS archive missing: named, then the plain build, still labelled BLAS", no_gpu(), P::auto_, false, true,
       {"whisper-blas.tar.gz"}, {},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "whisper-bin-ubuntu-x64.tar.gz", "ggml-base-q5_1.bin"},
       {kZipStart, kCpuWhisperStart},
       kZipReady + kCpuWhisperReady +
           "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: base-q5_1 (BLAS) · Dịch offline: Browser Translator\n",
       not_had("whisper-blas.tar.gz")},
      {"both CPU whisper archives missing: each named, base model still fetched", no_gpu(), P::auto_, false, true,
       {"whisper-blas.tar.gz", "whisper-bin-ubuntu-x64.tar.gz"}, {},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "whisper-bin-ubuntu-x64.tar.gz", "ggml-base-q5_1.bin"},
       {kZipStart},
       kZipReady + "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: none (none) · Dịch offline: Browser Translator\n",
       not_had("whisper-blas.tar.gz") + not_had("whisper-bin-ubuntu-x64.tar.gz") + missing_line("Whisper")},
      {"CPU whisper start fails", no_gpu(), P::auto_, false, true, {}, {"whisper_blas.log"},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin"}, {kZipStart, kCpuWhisperStart},
       kZipReady + "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: none (none) · Dịch offline: Browser Translator\n",
       "[asr] BLAS Whisper failed: whisper-server (BLAS) failed healthcheck. Log: no GPU\n" + missing_line("Whisper")},
      {"translation model missing: named, no [nmt] line, no llama runtime fetched", no_gpu(), P::auto_, true, false,
       {"gemma-3-1b-it-Q4_K_M.gguf"}, {},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin", "gemma-3-1b-it-Q4_K_M.gguf"},
       {kZipStart, kCpuWhisperStart},
       kZipReady + kCpuWhisperReady +
           "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: base-q5_1 (BLAS) · Dịch offline: Browser Translator\n",
       not_had("gemma-3-1b-it-Q4_K_M.gguf") + missing_line("Offline NMT")},
      {"Vulkan start fails: CPU runtime with 0 GPU layers", no_gpu(), P::auto_, true, false, {}, {"nmt_vulkan.log"},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin", "gemma-3-1b-it-Q4_K_M.gguf",
        "llama-b12819-bin-ubuntu-vulkan-x64.tar.gz", "llama-b12202-bin-ubuntu-x64.tar.gz"},
       {kZipStart, kCpuWhisperStart, kVulkanStart, kCpuNmtStart},
       kZipReady + kCpuWhisperReady + kCpuNmtReady + topology_cpu,
       "[nmt] Vulkan NMT fallback to CPU: llama-server (99 ngl) failed healthcheck\n"},
      {"Vulkan runtime missing: named, then the CPU attempt", no_gpu(), P::auto_, true, false,
       {"llama-b12819-bin-ubuntu-vulkan-x64.tar.gz"}, {},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin", "gemma-3-1b-it-Q4_K_M.gguf",
        "llama-b12819-bin-ubuntu-vulkan-x64.tar.gz", "llama-b12202-bin-ubuntu-x64.tar.gz"},
       {kZipStart, kCpuWhisperStart, kCpuNmtStart}, kZipReady + kCpuWhisperReady + kCpuNmtReady + topology_cpu,
       not_had("llama-b12819-bin-ubuntu-vulkan-x64.tar.gz")},
      {"CPU translation start fails", no_gpu(), P::auto_, false, false, {}, {"nmt_cpu.log"},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin", "gemma-3-1b-it-Q4_K_M.gguf",
        "llama-b12202-bin-ubuntu-x64.tar.gz"},
       {kZipStart, kCpuWhisperStart, kCpuNmtStart},
       kZipReady + kCpuWhisperReady +
           "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: base-q5_1 (BLAS) · Dịch offline: Browser Translator\n",
       "[nmt] CPU NMT failed: llama-server (0 ngl) failed healthcheck\n" + missing_line("Offline NMT")},
      {"--no-nmt: no translation file, no [nmt] line", no_gpu(), P::auto_, true, true, {}, {},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin"}, {kZipStart, kCpuWhisperStart},
       kZipReady + kCpuWhisperReady +
           "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: base-q5_1 (BLAS) · Dịch offline: Browser Translator\n",
       ""},
      {"Zipformer runtime download fails: named, then the Zipformer line with the model's success form second", no_gpu(), P::auto_, false, true, {kSherpa},
       {}, {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin"}, {kCpuWhisperStart},
       kCpuWhisperReady +
           "[ready] Topology: VI: base-q5_1 · EN/Auto: base-q5_1 (BLAS) · Dịch offline: Browser Translator\n",
       not_had(kSherpa) + "[asr] Zipformer download error: Err(\"download " + kSherpa +
           " HTTP 404 Not Found\") / Ok(\"{home}/assets/" + kZipModel + "\")\n" + missing_line("Zipformer-VI")},
      {"Zipformer start fails", no_gpu(), P::auto_, false, true, {}, {"zipformer.log"},
       {kSherpa, kZipModel, "whisper-blas.tar.gz", "ggml-base-q5_1.bin"}, {kZipStart, kCpuWhisperStart},
       kCpuWhisperReady +
           "[ready] Topology: VI: base-q5_1 · EN/Auto: base-q5_1 (BLAS) · Dịch offline: Browser Translator\n",
       "[asr] Zipformer-VI start failed: sherpa-onnx exited early\n" + missing_line("Zipformer-VI")},
      {"nothing can be had: one topology line all the same", gpu(8000), P::accuracy, true, false,
       {kSherpa, kZipModel, "whisper-cuda.tar.gz", "ggml-large-v3-turbo-q5_0.bin", "whisper-blas.tar.gz",
        "whisper-bin-ubuntu-x64.tar.gz", "ggml-base-q5_1.bin", "gemma-3-1b-it-Q4_K_M.gguf"},
       {},
       {kSherpa, kZipModel, "whisper-cuda.tar.gz", "ggml-large-v3-turbo-q5_0.bin", "whisper-blas.tar.gz",
        "whisper-bin-ubuntu-x64.tar.gz", "ggml-base-q5_1.bin", "gemma-3-1b-it-Q4_K_M.gguf"},
       {}, "[ready] Topology: VI: none · EN/Auto: none (none) · Dịch offline: Browser Translator\n",
       not_had(kSherpa) + not_had(kZipModel) + "[asr] Zipformer download error: Err(\"download " + kSherpa +
           " HTTP 404 Not Found\") / Err(\"download " + kZipModel + " HTTP 404 Not Found\")\n" +
           not_had("whisper-cuda.tar.gz") + not_had("ggml-large-v3-turbo-q5_0.bin") + not_had("whisper-blas.tar.gz") +
           not_had("whisper-bin-ubuntu-x64.tar.gz") + not_had("ggml-base-q5_1.bin") +
           not_had("gemma-3-1b-it-Q4_K_M.gguf") + missing_line("Zipformer-VI, Whisper, Offline NMT")},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own World, so no file, route or recorded start from an earlier row can
    // satisfy or spoil this one.
    World w;
    for (const std::string& f : c.missing) w.missing(f);
    w.fake.failing_logs = c.failing_starts;
    PlanRun r = w.run_plan(w.plan(c.hw, c.profile, c.vulkan, c.no_nmt));
    // The comparison covers order as well as content, so downloads made in a different sequence
    // fail the row even if the same files arrive.
    EXPECT_EQ(w.fetched(), c.want_fetched);
    EXPECT_EQ(w.fake.calls, c.want_starts);
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(r.err, w.with_home(c.want_err));
    // The handles handed on are the ones the starts made.
    EXPECT_EQ(r.engines.asr != nullptr, true);
    // The expected handle is read off the expected output: a translation engine exists exactly
    // where a \"[nmt] Offline NMT ... ready\" line is wanted. The fallback and failure messages
    // cannot confuse this, since they go to standard error. The asr handle, by contrast, is
    // present even in the row where no engine starts.
    EXPECT_EQ(r.engines.nmt != nullptr, c.want_out.find("[nmt] Offline") != std::string::npos);
    // The eco row and the --no-nmt row both have a Vulkan loader, so the check would have answered
    // yes; it must not even be asked.
    if (c.no_nmt || c.profile == P::eco) {
      EXPECT_EQ(w.vulkan_asked, 0);
    }
  }
}

// 8000 MiB in the accuracy profile is enough for both Whisper and PhoWhisper, which gives the two
// starts this test needs. The size and null checks are ASSERTs because the lines after them index
// and dereference.
TEST(Provisioning, WhisperEnginesShareOneGateWithOnePermit) {
  World w;
  PlanRun r = w.run_plan(w.plan(gpu(8000), config::PerfProfile::accuracy, false, true));
  ASSERT_EQ(w.fake.gates.size(), 2u);
  ASSERT_NE(w.fake.gates[0], nullptr);
  EXPECT_EQ(w.fake.gates[0], w.fake.gates[1]);
  EXPECT_TRUE(w.fake.gates[0]->open());
  ASSERT_NE(r.engines.asr->whisper, nullptr);
  ASSERT_NE(r.engines.asr->pho, nullptr);
  EXPECT_NE(r.engines.asr->zipformer, nullptr);
  EXPECT_EQ(r.engines.asr->whisper->inference_gate, r.engines.asr->pho->inference_gate);
  EXPECT_FALSE(r.engines.asr->whisper->vi_only);
  EXPECT_TRUE(r.engines.asr->pho->vi_only);
}

// Taking the BLAS archive away forces the plain build, and the Vulkan loader selects the Vulkan
// llama build, so one run covers a fallback install and a direct one. The file contents prove
// which archive ended up in which folder.
TEST(Provisioning, EngineProgramsAreInstalledWhereTheyAreStarted) {
  World w;
  w.missing("whisper-blas.tar.gz");
  PlanRun r = w.run_plan(w.plan(no_gpu(), config::PerfProfile::auto_, true));
  const fs::path runtimes = w.paths.runtimes;
  EXPECT_EQ(read_file(runtimes / kSherpaTop / "bin" / "sherpa-onnx-offline-websocket-server"), "sherpa program");
  EXPECT_EQ(read_file(runtimes / kSherpaTop / "lib" / "libonnxruntime.so"), "onnx");
  EXPECT_EQ(read_file(runtimes / kZipformerTop / "encoder.int8.onnx"), "encoder");
  // The plain CPU build went into the BLAS build's folder.
  EXPECT_EQ(read_file(runtimes / "whisper-blas" / "whisper-server"), "plain whisper-server");
  EXPECT_EQ(read_file(runtimes / "llama-vulkan" / "llama-server"), "vulkan llama-server");
  // The exact listing also catches leftovers: nothing from the archive or from an unfinished
  // install may remain beside these three entries.
  EXPECT_EQ(tree(runtimes / "whisper-blas"),
            (std::vector<std::string>{"libwhisper.so", "libwhisper.so.1", "whisper-server"}));
  EXPECT_FALSE(fs::exists(w.paths.home / "runtimes.stage"));
}

TEST(Provisioning, SecondStartWithEverythingInPlaceFetchesAndUnpacksNothing) {
  World w;
  PlanRun first = w.run_plan(w.plan(no_gpu(), config::PerfProfile::auto_, true));
  // Without this the check for empty asset lines in the second run would prove nothing, as it
  // would also pass if such lines were never printed or captured.
  ASSERT_NE(first.asset_lines, "");
  const std::vector<std::string> first_starts = w.fake.calls;
  // The server's list keeps growing over both runs, so the test compares its length before and
  // after. The starters' list is cleared instead, so that the second run's starts can be compared
  // with the first's.
  const size_t requests = w.server.requests().size();
  // Marks inside every unpacked folder: an unpack would remove them.
  for (const char* dir : {kSherpaTop, kZipformerTop, "whisper-blas", "llama-vulkan"}) {
    write_file(w.paths.runtimes / dir / "mark", "still here");
  }
  w.fake.calls.clear();
  PlanRun second = w.run_plan(w.plan(no_gpu(), config::PerfProfile::auto_, true));
  EXPECT_EQ(second.asset_lines, "");
  EXPECT_EQ(w.server.requests().size(), requests);
  EXPECT_EQ(w.fake.calls, first_starts);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, "");
  for (const char* dir : {kSherpaTop, kZipformerTop, "whisper-blas", "llama-vulkan"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(fs::exists(w.paths.runtimes / dir / "mark"));
  }
}

TEST(Provisioning, RecordsWithoutALinuxBuildAreNeitherFetchedNorReported) {
  // On Linux whisper.cpp publishes neither a CUDA nor a BLAS build: a CUDA machine in the accuracy
  // profile goes straight to the plain CPU build, without a word about the missing ones and without
  // fetching the turbo model that only the CUDA build would use.
  World w;
  ProvisioningPlan p = w.plan(gpu(8000), config::PerfProfile::accuracy, false, true);
  // World::table gave these two records test builds; this puts the real Linux ones back. The
  // result differs from a CUDA archive that answers 404, where the turbo model is still fetched
  // and the failed archive is named.
  p.assets.whisper_cuda_runtime = linux_asset_table().whisper_cuda_runtime;
  p.assets.whisper_blas_runtime = linux_asset_table().whisper_blas_runtime;
  PlanRun r = w.run_plan(std::move(p));
  EXPECT_EQ(w.fetched(),
            (std::vector<std::string>{kSherpa, kZipModel, "whisper-bin-ubuntu-x64.tar.gz", "ggml-base-q5_1.bin"}));
  EXPECT_FALSE(fs::exists(w.paths.assets / "ggml-large-v3-turbo-q5_0.bin"));
  EXPECT_EQ(w.fake.calls, (std::vector<std::string>{kZipStart, kCpuWhisperStart}));
  EXPECT_EQ(r.asset_lines.find("whisper-v1.8.3"), std::string::npos) << r.asset_lines;
  EXPECT_EQ(r.out, kZipReady + kCpuWhisperReady +
                       "[ready] Topology: VI: Zipformer-VI CPU · EN/Auto: base-q5_1 (BLAS) · Dịch offline: Browser "
                       "Translator\n");
  EXPECT_EQ(r.err, "");
}

TEST(Provisioning, ZipformerExtractErrorShowsBothResults) {
  World w;
  TarBuilder broken;
  // The archive is well formed but lacks the server program, so the failure has to come from the
  // check after unpacking and not from the download or the decompression.
  broken.file(std::string(kSherpaTop) + "/bin/other-program", "p", 0755);
  const std::string bytes = bzip2(broken.bytes());
  w.server.route("/" + kSherpa, Reply{.headers = {}, .body = bytes});
  ProvisioningPlan p = w.plan(no_gpu(), config::PerfProfile::auto_, false, true);
  // Set after plan(), which filled in the hash of the good fixture. With the old hash the run
  // would stop at the download and never reach the extract error.
  p.assets.sherpa_runtime.sha256 = sha256_hex(bytes);
  PlanRun r = w.run_plan(std::move(p));
  // The same reason is expected twice: as plain text in the installer's line and in quotes inside
  // Err(...). The Ok half shows that the Zipformer model was still unpacked although the runtime
  // had already failed.
  const std::string why = "expected " + std::string(kSherpaTop) + "/bin/sherpa-onnx-offline-websocket-server after extraction";
  EXPECT_EQ(r.err, w.with_home("[asset] Could not install " + kSherpa + ": " + why +
                               "\n[asr] Zipformer extract error: Err(\"" + why + "\") / Ok(\"{home}/runtimes/" +
                               kZipformerTop + "/encoder.int8.onnx\")\n" + missing_line("Zipformer-VI")));
  EXPECT_EQ(r.engines.asr->zipformer, nullptr);
  EXPECT_NE(r.engines.asr->whisper, nullptr);
}

TEST(Provisioning, ArchivesThatDoNotUnpackAreNamedWithTheInstallersReason) {
  World w;
  TarBuilder broken;
  broken.file("llama-b1/README", "no program here");
  const std::string bytes = gzip(broken.bytes());
  const std::string name = "llama-b12202-bin-ubuntu-x64.tar.gz";
  w.server.route("/" + name, Reply{.headers = {}, .body = bytes});
  // With no Vulkan loader the plan goes straight to the CPU build, the one whose archive was
  // replaced, so a single install failure is reported.
  ProvisioningPlan p = w.plan(no_gpu(), config::PerfProfile::auto_, false);
  p.assets.llama_cpu_runtime.sha256 = sha256_hex(bytes);
  PlanRun r = w.run_plan(std::move(p));
  // The installer's own text, as it gives it for this archive.
  TempDir elsewhere;
  write_file(elsewhere / name, bytes);
  // The expected reason is taken from the installer itself, so this test survives a change of its
  // wording. The archive keeps its name and the target folder is again called llama-cpu; the two
  // runs use different temporary folders, so the texts can match only if the reason names neither.
  const Result<fs::path> direct = install_llama_runtime(elsewhere / name, elsewhere / "llama-cpu");
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.err, w.with_home("[asset] Could not install " + name + ": " + direct.error().text + "\n" +
                               missing_line("Offline NMT")));
  EXPECT_EQ(r.engines.nmt, nullptr);
}

TEST(Provisioning, VerifiedCopyBesideTheExecutableIsReusedFirst) {
  World w;
  TempDir exe_dir, work;
  const fs::path beside = exe_dir / "assets";
  const fs::path bench = work / "bench_cache" / "assets";
  // Both folders hold good copies of everything, so only the search order can decide between them.
  // The expected lines all name the folder beside the executable, and they cover just the four
  // files this plan needs.
  for (const auto& [name, bytes] : fixtures().files) {
    write_file(beside / name, bytes);
    write_file(bench / name, bytes);
  }
  ProvisioningPlan p = w.plan(no_gpu(), config::PerfProfile::auto_, false, true);
  p.search_dirs = asset_search_dirs_from(exe_dir / "corvana", work.path(), std::nullopt);
  PlanRun r = w.run_plan(std::move(p));
  EXPECT_TRUE(w.server.requests().empty());
  EXPECT_EQ(r.asset_lines, "[asset] Reused verified " + kSherpa + " from " + beside.string() + "\n" +
                               "[asset] Reused verified " + kZipModel + " from " + beside.string() + "\n" +
                               "[asset] Reused verified whisper-blas.tar.gz from " + beside.string() + "\n" +
                               "[asset] Reused verified ggml-base-q5_1.bin from " + beside.string() + "\n");
}

// The arguments are the executable, the working folder and the application data folder, and any of
// them may be absent. The executable gives its own folder plus assets; the working folder gives
// bench_cache/assets for itself and then for its parent; the data folder comes last.
TEST(AssetSearchDirs, OrderAndMissingBases) {
  using V = std::vector<fs::path>;
  EXPECT_EQ(asset_search_dirs_from(fs::path("/opt/corvana/bin/corvana"), fs::path("/home/u/work"), fs::path("/data")),
            (V{"/opt/corvana/bin/assets", "/home/u/work/bench_cache/assets", "/home/u/bench_cache/assets",
               "/data/Corvana/assets"}));
  // The working folder at the root has no parent; duplicates stay.
  EXPECT_EQ(asset_search_dirs_from(fs::path("/corvana"), fs::path("/"), std::nullopt),
            (V{"/assets", "/bench_cache/assets"}));
  EXPECT_EQ(asset_search_dirs_from(std::nullopt, std::nullopt, fs::path("/data")), (V{"/data/Corvana/assets"}));
  // The parent of /w is the root, which still counts as a folder to search and gives
  // /bench_cache/assets. Just the root itself, as a working folder, adds no second entry.
  EXPECT_EQ(asset_search_dirs_from(fs::path("/w/x"), fs::path("/w"), std::nullopt),
            (V{"/w/assets", "/w/bench_cache/assets", "/bench_cache/assets"}));
}

TEST(AssetSearchDirs, ThisProcess) {
  TempDir dir;
  fs::create_directories(dir / "work");
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is put back straight after the call and
  // before any check. An ASSERT that returned early would otherwise leave later tests running in a
  // temporary folder.
  fs::current_path(dir / "work");
  test_env::Scoped keep("LOCALAPPDATA");
  test_env::set("LOCALAPPDATA", rt::path_text(dir / "appdata"));
  const std::vector<fs::path> got = asset_search_dirs();
  fs::current_path(before);
  // The test program's own location depends on the build, so the first expected entry is derived
  // from the running executable and not written out.
  const auto exe = platform::running_executable();
  ASSERT_TRUE(exe) << exe.error().text;
  EXPECT_EQ(got, (std::vector<fs::path>{exe->parent_path() / "assets", dir / "work" / "bench_cache" / "assets",
                                         dir / "bench_cache" / "assets", dir / "appdata" / "Corvana" / "assets"}));
}

// This is the form in which Zipformer's two results appear in its error lines. Backslashes and
// double quotes each get a backslash in front, while spaces stay as they are: the path
// C:\\x\\\"q\" comes out with both of its backslashes doubled and both quotes escaped.
TEST(DebugForm, QuotesAndEscapes) {
  EXPECT_EQ(debug_form(Result<fs::path>(boost::system::in_place_value, fs::path("/d/a b/x.onnx"))), "Ok(\"/d/a b/x.onnx\")");
  EXPECT_EQ(debug_form(Result<fs::path>(boost::system::in_place_value, fs::path("C:\\x\\\"q\""))),
            "Ok(\"C:\\\\x\\\\\\\"q\\\"\")");
  EXPECT_EQ(debug_form(Result<fs::path>(make_error("open tar.bz2: No such file or directory"))),
            "Err(\"open tar.bz2: No such file or directory\")");
}

}  // namespace
}  // namespace corvana::assets
