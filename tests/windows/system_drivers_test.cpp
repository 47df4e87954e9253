// Where the Windows program looks for the GPU drivers it asks about, and what it makes of what it
// finds there. SystemRoot is pointed at a folder of the test's own, so the stand-in driver lies
// exactly where the program looks without the system's folder being touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/gpu_probe.h"
#include "platform/vulkan_probe.h"
#include "runtime/text.h"
#include "support/test_env.h"
#include "support/test_files.h"

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;

fs::path stand_in_driver(const char* name) {
  const char* build = std::getenv("CORVANA_BUILD_DIR");
  EXPECT_NE(build, nullptr) << "run through CTest";
  return rt::path_from_text(build ? build : ".") / "tests" / "fakes" / "fake_libcuda" / (std::string("lib") + name + ".dll");
}

TEST(SystemDrivers, LookedForInSystem32OfTheWindowsFolder) {
  test_env::Scoped keep("SystemRoot");
  struct Case {
    const char* name;
    std::optional<std::string> system_root;  // nullopt: unset
    bool not_unicode;
    std::string folder;
  };
  const Case cases[] = {
      {"set", "D:\\Windows Tổng", false, "D:\\Windows Tổng\\System32\\"},
      {"unset", std::nullopt, false, "C:\\Windows\\System32\\"},
      {"not valid Unicode", std::nullopt, true, "C:\\Windows\\System32\\"},
      {"empty", "", false, "C:\\Windows\\System32\\"},
      {"relative", "Windows", false, "C:\\Windows\\System32\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.not_unicode) {
      test_env::set_not_unicode("SystemRoot");
    } else {
      test_env::set("SystemRoot", c.system_root);
    }
    EXPECT_EQ(cuda_driver_library(), c.folder + "nvcuda.dll");
    EXPECT_EQ(vulkan_loader_library(), c.folder + "vulkan-1.dll");
  }
}

class StandInSystemFolder : public ::testing::Test {
 protected:
  void SetUp() override { test_env::set("SystemRoot", rt::path_text(root.path())); }

  void install(const fs::path& from, const char* as) {
    fs::create_directories(root / "System32");
    fs::copy_file(from, root / "System32" / as, fs::copy_options::overwrite_existing);
  }

  test_env::Scoped keep{"SystemRoot"};
  test_files::TempDir root{"corvana-windows"};
};

TEST_F(StandInSystemFolder, CudaDriverIsProbedWhereTheProgramLooks) {
  // Nothing there: not available, cleanly.
  CudaProbe none = probe_cuda();
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.driver_api, 0);
  EXPECT_EQ(none.vram_mb, 0u);
  EXPECT_EQ(none.summary, "NVIDIA CUDA driver not found");

  install(stand_in_driver("fake_cuda_nomem"), "nvcuda.dll");
  EXPECT_EQ(probe_cuda().summary, "nvcuda.dll missing required symbols");

  install(stand_in_driver("fake_cuda"), "nvcuda.dll");
  CudaProbe found = probe_cuda();
  EXPECT_TRUE(found.available);
  EXPECT_EQ(found.driver_api, 12040);
  EXPECT_EQ(found.vram_mb, 8192u);
  EXPECT_EQ(found.summary, "NVIDIA CUDA device 0 | driver API 12040 | 8.0 GiB VRAM");

  // The library was unloaded again: the file can be removed.
  EXPECT_TRUE(fs::remove(root / "System32" / "nvcuda.dll"));
}

TEST_F(StandInSystemFolder, VulkanLoaderCountsOnlyAsAFile) {
  EXPECT_FALSE(vulkan_loader_present());
  fs::create_directories(root / "System32" / "vulkan-1.dll");
  EXPECT_FALSE(vulkan_loader_present());
  fs::remove(root / "System32" / "vulkan-1.dll");
  test_files::write_file(root / "System32" / "vulkan-1.dll", "loader");
  EXPECT_TRUE(vulkan_loader_present());
}

}  // namespace
}  // namespace corvana::platform
