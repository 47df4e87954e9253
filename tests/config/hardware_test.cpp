/*
 * Points the hardware probe at small fake driver libraries, steers them through environment
 * variables, and compares the printed line, the returned fields and the log of driver calls with a
 * table of expected outcomes. Each table case sets its knobs before probing and clears them after,
 * so cases don't affect one another. Separate tests cover a processor count of zero, the real
 * machine, the worker thread count and the Vulkan loader check.
 */
#include "config/hardware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vulkan_probe.h"
#include "support/test_env.h"
#include "support/test_files.h"

namespace corvana::config {
namespace {

// A missing variable is recorded as a failure but doesn't stop the test, because EXPECT_NE is
// non-fatal. The "." fallback then keeps a null pointer out of the std::string constructor.
std::string fake_library(const char* name) {
  const char* build = std::getenv("CORVANA_BUILD_DIR");
  EXPECT_NE(build, nullptr) << "run through CTest";
#ifdef _WIN32
  constexpr const char* kSuffix = ".dll";
#else
  constexpr const char* kSuffix = ".so";
#endif
  return std::string(build ? build : ".") + "/tests/fakes/fake_libcuda/lib" + name + kSuffix;
}

// Sets the fake driver's knobs for one case and clears them afterwards.
class FakeDriver {
 public:
  explicit FakeDriver(std::vector<std::pair<const char*, std::string>> knobs) : knobs_(std::move(knobs)) {
    for (auto& [k, v] : knobs_) test_env::set(k, v);
  }
  ~FakeDriver() {
    // Knobs are cleared, not put back to earlier values. The names are held as bare pointers, so
    // they must outlive this object; the string literals used here do.
    for (auto& [k, v] : knobs_) test_env::set(k, std::nullopt);
  }

 private:
  std::vector<std::pair<const char*, std::string>> knobs_;
};

struct ProbeCase {
  const char* name;
  std::vector<std::pair<const char*, std::string>> knobs;
  // A name starting with "fake_" is looked up in the build tree; any other goes to the probe
  // unchanged.
  const char* library;
  bool available;
  // Major times 1000 plus minor times 10, so 12.4 is 12040. A version that was read stays reported
  // even when CUDA is unavailable, as in the 12030 case.
  int32_t driver_api;
  // Whole MiB, rounded down: one byte short of 4000 MiB is expected as 3999.
  uint64_t vram_mb;
  std::string summary;
  std::vector<std::string> calls;  // driver functions called, in order
};

// Also expected when the memory query fails, since the failing call is itself logged. Cases that
// fail earlier list only the calls up to the failure.
const std::vector<std::string> kAllCalls = {"cuInit", "cuDriverGetVersion", "cuDeviceGetCount", "cuDeviceGet(0)",
                                            "cuDeviceTotalMem_v2"};

TEST(HardwareProbe, EveryDriverOutcomeGivesItsSummaryAndFields) {
  const std::vector<ProbeCase> cases = {
      {"8 GiB card", {}, "fake_cuda", true, 12040, 8192, "NVIDIA CUDA device 0 | driver API 12040 | 8.0 GiB VRAM",
       kAllCalls},
      {"4000 MiB card, newer driver", {{"FAKE_CUDA_MEM", std::to_string(4000ULL << 20)}, {"FAKE_CUDA_VERSION", "12080"}},
       "fake_cuda", true, 12080, 4000, "NVIDIA CUDA device 0 | driver API 12080 | 3.9 GiB VRAM", kAllCalls},
      {"memory rounds down to whole MiB", {{"FAKE_CUDA_MEM", std::to_string((3999ULL << 20) + 1048575)}}, "fake_cuda",
       true, 12040, 3999, "NVIDIA CUDA device 0 | driver API 12040 | 3.9 GiB VRAM", kAllCalls},
      {"no driver", {}, "libcorvana-no-such-driver.so.1", false, 0, 0, "NVIDIA CUDA driver not found", {}},
      {"missing symbol", {}, "fake_cuda_nomem", false, 0, 0, "nvcuda.dll missing required symbols", {}},
      {"cuInit fails", {{"FAKE_CUDA_INIT", "100"}}, "fake_cuda", false, 0, 0, "CUDA cuInit failed", {"cuInit"}},
      {"old driver", {{"FAKE_CUDA_VERSION", "12030"}}, "fake_cuda", false, 12030, 0,
       "CUDA driver API 12030 below 12.4 (CPU mode selected)", {"cuInit", "cuDriverGetVersion"}},
      {"version call fails after writing", {{"FAKE_CUDA_VERSION_STATUS", "3"}, {"FAKE_CUDA_VERSION", "12060"}},
       "fake_cuda", false, 12060, 0, "CUDA driver API 12060 below 12.4 (CPU mode selected)",
       {"cuInit", "cuDriverGetVersion"}},
      {"version call fails writing nothing", {{"FAKE_CUDA_VERSION_STATUS", "3"}, {"FAKE_CUDA_VERSION", "unwritten"}},
       "fake_cuda", false, 0, 0, "CUDA driver API 0 below 12.4 (CPU mode selected)", {"cuInit", "cuDriverGetVersion"}},
      {"no device", {{"FAKE_CUDA_COUNT", "0"}}, "fake_cuda", false, 12040, 0, "No CUDA GPU device found",
       {"cuInit", "cuDriverGetVersion", "cuDeviceGetCount"}},
      {"count call fails", {{"FAKE_CUDA_COUNT_STATUS", "2"}}, "fake_cuda", false, 12040, 0, "No CUDA GPU device found",
       {"cuInit", "cuDriverGetVersion", "cuDeviceGetCount"}},
      {"device lookup fails", {{"FAKE_CUDA_GET_STATUS", "101"}}, "fake_cuda", false, 12040, 0,
       "CUDA device 0 memory query failed", {"cuInit", "cuDriverGetVersion", "cuDeviceGetCount", "cuDeviceGet(0)"}},
      {"memory query fails", {{"FAKE_CUDA_MEM_STATUS", "1"}}, "fake_cuda", false, 12040, 0,
       "CUDA device 0 memory query failed", kAllCalls},
  };
  const test_files::TempDir dir("corvana_fake_cuda");
  const auto calls_file = dir / "calls";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case that expects no calls would read the log left by the case before it.
    std::filesystem::remove(calls_file);
    auto knobs = c.knobs;
    knobs.emplace_back("FAKE_CUDA_CALLS", rt::path_text(calls_file));
    // Must stay alive until the probe returns; its destructor clears the knobs at the end of each
    // round.
    FakeDriver driver(knobs);
    const std::string library = std::string(c.library).starts_with("fake_") ? fake_library(c.library) : c.library;

    testing::internal::CaptureStdout();
    HardwareInfo hw = probe_hardware_with(8, library);
    // Capture ends before the checks, so their failure messages reach the real output.
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(printed, "[hw] CPU logical cores: 8 | " + c.summary + "\n");
    EXPECT_EQ(hw.cpu_logical_cores, 8u);
    EXPECT_EQ(hw.cuda_available, c.available);
    EXPECT_EQ(hw.cuda_driver_api, c.driver_api);
    EXPECT_EQ(hw.cuda_vram_mb, c.vram_mb);
    EXPECT_EQ(hw.cuda_summary, c.summary);

    std::vector<std::string> calls;
    // If no driver function ran there may be no file; the stream then fails to open, the loop
    // reads nothing and the list stays empty.
    std::ifstream in(calls_file);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(HardwareProbe, ZeroProcessorsCountsAsFour) {
  testing::internal::CaptureStdout();
  HardwareInfo hw = probe_hardware_with(0, "libcorvana-no-such-driver.so.1");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[hw] CPU logical cores: 4 | NVIDIA CUDA driver not found\n");
  EXPECT_EQ(hw.cpu_logical_cores, 4u);
  // Half of the substituted 4, not of the 0 passed in.
  EXPECT_EQ(worker_thread_count(hw.cpu_logical_cores), 2u);
}

TEST(HardwareProbe, RealMachineReportsItsProcessors) {
  testing::internal::CaptureStdout();
  HardwareInfo hw = probe_hardware();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_GE(hw.cpu_logical_cores, 1u);
  // The hardware isn't known here, so the line is checked only against the fields returned with
  // it.
  EXPECT_EQ(printed, "[hw] CPU logical cores: " + std::to_string(hw.cpu_logical_cores) + " | " + hw.cuda_summary + "\n");
}

TEST(WorkerThreadCount, HalfTheProcessorsBetweenTwoAndEight) {
  // Halving rounds down before the limits apply: 7 gives 3, 5 gives 2, 1 is raised to 2 and 64 is
  // cut to 8.
  const std::pair<uint64_t, uint64_t> cases[] = {{1, 2},  {2, 2},  {3, 2},  {4, 2},  {5, 2},  {6, 3},  {7, 3},
                                                 {8, 4},  {9, 4},  {10, 5}, {11, 5}, {12, 6}, {13, 6}, {14, 7},
                                                 {15, 7}, {16, 8}, {17, 8}, {64, 8}, {0, 2}};
  for (auto [cores, threads] : cases) {
    SCOPED_TRACE(cores);
    EXPECT_EQ(worker_thread_count(cores), threads);
  }
}

TEST(VulkanProbe, PresentOnlyWhenTheLoaderLoads) {
  EXPECT_FALSE(platform::vulkan_loader_present("libcorvana-no-such-vulkan.so.1"));
  // A path that exists but is a folder can't be loaded as a library, so existence alone must not
  // count.
  EXPECT_FALSE(platform::vulkan_loader_present(rt::path_text(std::filesystem::temp_directory_path())));
  // A CUDA fake is expected to pass, so the answer rests on the library loading, not on its name.
  EXPECT_TRUE(platform::vulkan_loader_present(fake_library("fake_cuda")));
}

}  // namespace
}  // namespace corvana::config
