// Which browser the Windows program opens its page in, and with what. Copies of this test program
// stand in for chrome.exe and msedge.exe under folders the test points PROGRAMFILES,
// PROGRAMFILES(X86) and LOCALAPPDATA at; started with CORVANA_BROWSER_RECORD set, a copy writes its
// own path and its arguments there (one a line) and ends.
#include "platform/browser.h"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/app_paths.h"
#include "platform/desktop_shortcut.h"
#include "runtime/text.h"
#include "support/test_env.h"
#include "support/test_files.h"

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;

const int kHelper = [] {
  auto record = env_text("CORVANA_BROWSER_RECORD");
  if (!record) return 0;
  std::string text = rt::path_text(*running_executable()) + "\n";
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; argv && i < count; ++i) text += rt::path_text(fs::path(argv[i])) + "\n";
  ::LocalFree(argv);
  // Written under another name first, so the test never reads half a record.
  const fs::path done = rt::path_from_text(*record);
  test_files::write_file(fs::path(done).concat(".part"), text);
  fs::rename(fs::path(done).concat(".part"), done);
  std::_Exit(0);
}();

// Sets a variable for the test's length and puts the old value back afterwards.
struct ScopedValue {
  ScopedValue(const char* name, const fs::path& value) : keep(name) { test_env::set(name, rt::path_text(value)); }
  test_env::Scoped keep;
};

TEST(LaunchBrowser, ChromeFirstThenEdgeInTheirOrderWithTheAddressAsOneArgument) {
  test_files::TempDir root("corvana-browser");
  const fs::path self = *running_executable();
  const fs::path chrome = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";
  const fs::path edge = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  struct Case {
    const char* name;
    std::vector<fs::path> installed;  // below root: "pf", "pf86" or "local", then the browser's path
    fs::path started;
  };
  const Case cases[] = {
      {"Edge only", {fs::path("pf") / edge}, fs::path("pf") / edge},
      {"Edge in both places: the 32-bit folder first", {fs::path("pf") / edge, fs::path("pf86") / edge},
       fs::path("pf86") / edge},
      {"Chrome for this user wins over Edge", {fs::path("pf") / edge, fs::path("local") / chrome},
       fs::path("local") / chrome},
      {"Chrome for all users first", {fs::path("local") / chrome, fs::path("pf86") / chrome, fs::path("pf") / chrome},
       fs::path("pf") / chrome},
  };
  const std::string url = "http://127.0.0.1:8776/?a=1&b=\"x y\"\\";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / ("case" + std::to_string(n++));
    for (const auto& p : c.installed) {
      fs::create_directories((dir / p).parent_path());
      fs::copy_file(self, dir / p);
    }
    const fs::path record = dir / "record.txt";
    ScopedValue pf("PROGRAMFILES", dir / "pf");
    ScopedValue pf86("PROGRAMFILES(X86)", dir / "pf86");
    ScopedValue local("LOCALAPPDATA", dir / "local");
    ScopedValue helper("CORVANA_BROWSER_RECORD", record);
    launch_browser(url);
    // The record appears whole (renamed into place), but the renaming process holds it with delete
    // access until its rename call returns, and a stream's open, which does not share deletion, fails
    // meanwhile: an empty read means "not yet".
    std::string got;
    for (int i = 0; i < 30000 && got.empty(); ++i) {
      got = test_files::read_file(record);
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(got.empty()) << "no browser was started";
    const std::string want = rt::path_text(dir / c.started) + "\n--app=" + url + "\n--window-size=1180,820\n";
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace corvana::platform
