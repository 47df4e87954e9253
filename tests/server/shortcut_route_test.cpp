/*
 * Posts to /api/create-shortcut on a running local server and checks the files it leaves, the
 * refusal without a token and the error for an unusable folder. The fixture points HOME at a
 * scratch folder and clears the XDG variables, so each test calls serve() after that and looks for
 * results under that folder.
 */
#include "server/shortcut_route.h"

#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "local_api_fixture.h"
#include "platform/desktop_shortcut.h"
#include "support/test_files.h"

namespace corvana::testing {
namespace {
namespace fs = std::filesystem;

using test_files::read_file;

// The shortcut folders follow HOME; the server starts after the environment is set.
class ShortcutRoute : public LocalApiTest {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      // An unset variable gets no entry, so TearDown can tell it from one set to an empty value.
      // The text is copied before unsetenv can invalidate the pointer.
      if (const char* v = ::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    ::setenv("HOME", (home_ / "user").string().c_str(), 1);
    fs::create_directories(home_ / "user");
  }
  void TearDown() override {
    // The server goes first because changing the environment is not safe while another thread may
    // read it.
    server_.reset();
    for (const char* name : kVars) {
      auto it = saved_.find(name);
      if (it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  fs::path menu_file() const { return home_ / "user" / ".local" / "share" / "applications" / "Corvana.desktop"; }
  fs::path desktop_file() const { return home_ / "user" / "Desktop" / "Corvana.desktop"; }

  static constexpr const char* kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DESKTOP_DIR"};
  std::map<std::string, std::string> saved_;
};

TEST_F(ShortcutRoute, WritesBothShortcutsToTheRunningProgram) {
  serve();
  const std::string want_body =
      R"({"message":"Đã tạo icon trên Desktop & Start Menu! Mở app từ icon đó rồi chuột phải trên Taskbar → Pin to taskbar.","ok":true})";
  // The second round finds both files already in place and must give the same result.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = post("/api/create-shortcut", auth());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, want_body);
    auto exe = platform::running_executable();
    ASSERT_TRUE(exe.has_value());
    auto entry = platform::desktop_entry_text(*exe);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(read_file(menu_file()), *entry);
    EXPECT_EQ(read_file(desktop_file()), *entry);
  }
}

TEST_F(ShortcutRoute, ABodyOrAContentTypeChangesNothing) {
  serve();
  auto r = post("/api/create-shortcut", auth() + "Content-Type: text/plain\r\n", "whatever { not json");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(fs::exists(desktop_file()));
}

TEST_F(ShortcutRoute, RefusedWithoutTheTokenAndWritesNothing) {
  serve();
  auto r = post("/api/create-shortcut", host_and(""));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Invalid session token");
  // SetUp creates only the user folder, so a missing parent shows that the refusal came before
  // anything was created.
  EXPECT_FALSE(fs::exists(home_ / "user" / "Desktop"));
  EXPECT_FALSE(fs::exists(home_ / "user" / ".local"));
}

TEST_F(ShortcutRoute, AFolderThatCannotBeWrittenIs500WithTheSystemsText) {
  // The temporary stream closes at once and leaves a regular file, so using Desktop as a folder
  // fails with ENOTDIR, whose text is expected below.
  std::ofstream(home_ / "user" / "Desktop") << "a file where the folder belongs";
  serve();
  auto r = post("/api/create-shortcut", auth());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":"Not a directory"})");
}

}  // namespace
}  // namespace corvana::testing
