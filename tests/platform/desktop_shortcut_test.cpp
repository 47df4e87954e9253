/*
 * Tests the desktop entry text, the writing of the shortcut files, the choice of folders from the
 * environment and the lookup of the running program. One table of paths serves both the text test
 * and the file test. Expected values are compared as written and also decoded by small readers in
 * this file, so the escaping is checked in both directions. Where desktop-file-validate is
 * installed, the written files must pass it too.
 */
#include "platform/desktop_shortcut.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"

extern char** environ;

namespace corvana::platform {
namespace {
namespace fs = std::filesystem;

using test_files::read_file;

// The process id keeps parallel runs apart, and removing the folder first clears what an aborted
// run with the same id may have left. The caller removes it at the end.
fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("corvana-shortcut-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The value of `key` in an entry's text, as written.
std::string entry_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A prefix test that includes the equals sign, so "Path" does not match a longer key that
    // begins with it. The first match wins, and a missing key reads the same as an empty value.
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// Reads a value back the way a desktop reads it: the string escapes first, then, for Exec, the quoting
// of one argument and the doubled percent sign.
std::string unescape_string(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    char c = v[++i];
    // Any other character stands for itself, which is how a doubled backslash becomes a single
    // one.
    out.push_back(c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
  }
  return out;
}

// Undoes two layers in the reverse order of writing. For the dollar case, \\$HOME becomes \$HOME
// after the string escapes and $HOME after the argument quoting. nullopt means the value breaks
// the quoting rules.
std::optional<std::string> exec_program(const std::string& exec_value) {
  std::string s = unescape_string(exec_value);
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  // Runs between the outer quotes. Since i + 1 is still inside the text here, the ++i in the
  // branches cannot step past its end.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      char n = s[++i];
      if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
      out.push_back(n);
    } else if (c == '%') {
      // A single percent sign would start a field code such as %f, so only the doubled form is
      // accepted.
      if (s[++i] != '%') return std::nullopt;
      out.push_back('%');
    } else if (c == '"' || c == '`' || c == '$') {
      return std::nullopt;  // must have been escaped
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// desktop-file-validate's exit code and output for a file, or nullopt when the tool is not installed.
std::optional<std::pair<int, std::string>> validate(const fs::path& file) {
  const char* tool = "/usr/bin/desktop-file-validate";
  if (::access(tool, X_OK) != 0) return std::nullopt;
  // The output file lies in the same folder as the checked file, so it has to be gone before the
  // entries of that folder are counted.
  const fs::path out = file.parent_path() / ".validate-output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added: descriptor 1 must already be the output file
  // when it is duplicated onto 2, so that errors land there too.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string path = file.string();
  char* argv[] = {const_cast<char*>(tool), path.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, tool, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. A tool that cannot be started is treated like one
  // that is not installed.
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string text = read_file(out);
  fs::remove(out);
  // A tool ended by a signal has no exit code; -1 keeps it from passing as the 0 of success.
  return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, text);
}

struct PathCase {
  const char* name;
  std::string program;
  // Includes the outer quotes, which are part of the value.
  std::string exec;  // the Exec value as written
  std::string path;  // the Path value as written
};

const std::vector<PathCase>& path_cases() {
  // Exec is escaped twice and Path once. A backslash in the folder name is doubled by the argument
  // quoting and doubled again by the string escapes, giving four in Exec but two in Path. A space
  // at the end of Path is written \s, while in Exec the quotes and the text after it protect it.
  static const std::vector<PathCase> cases = {
      {"plain", "/opt/corvana/corvana", R"("/opt/corvana/corvana")", "/opt/corvana"},
      {"spaces", "/home/an/My Apps/Corvana App/corvana", R"("/home/an/My Apps/Corvana App/corvana")",
       "/home/an/My Apps/Corvana App"},
      {"apostrophe", "/home/an/Team's Tools/corvana", R"("/home/an/Team's Tools/corvana")", "/home/an/Team's Tools"},
      {"double quote", "/home/an/say \"hi\"/corvana", R"("/home/an/say \\"hi\\"/corvana")", "/home/an/say \"hi\""},
      {"percent", "/home/an/100% sure/corvana", R"("/home/an/100%% sure/corvana")", "/home/an/100% sure"},
      {"dollar", "/home/an/$HOME/corvana", R"("/home/an/\\$HOME/corvana")", "/home/an/$HOME"},
      {"backslash", "/home/an/a\\b/corvana", R"("/home/an/a\\\\b/corvana")", R"(/home/an/a\\b)"},
      {"backtick", "/home/an/`id`/corvana", R"("/home/an/\\`id\\`/corvana")", "/home/an/`id`"},
      {"field code look-alike", "/home/an/%f %u/corvana", R"("/home/an/%%f %%u/corvana")", "/home/an/%f %u"},
      {"trailing space in the folder", "/home/an/dir /corvana", R"("/home/an/dir /corvana")", R"(/home/an/dir\s)"},
      {"non-ASCII", "/home/an/Phiên dịch/corvana", R"("/home/an/Phiên dịch/corvana")", "/home/an/Phiên dịch"},
      {"semicolon and hash", "/home/an/a;b#c/corvana", R"("/home/an/a;b#c/corvana")", "/home/an/a;b#c"},
  };
  return cases;
}

TEST(DesktopEntry, ExecAndPathAreQuotedAndEscapedByTheEntryRules) {
  for (const auto& c : path_cases()) {
    SCOPED_TRACE(c.name);
    auto text = desktop_entry_text(c.program);
    ASSERT_TRUE(text.has_value()) << text.error().text;
    EXPECT_EQ(entry_value(*text, "Exec"), c.exec);
    EXPECT_EQ(entry_value(*text, "Path"), c.path);
    // Read back as a desktop would, both give the exact paths.
    EXPECT_EQ(exec_program(c.exec), c.program);
    // Decodes the table's own strings, not the output, so a wrong expectation in the table is
    // caught as well.
    EXPECT_EQ(unescape_string(c.path), fs::path(c.program).parent_path().string());
  }
}

TEST(DesktopEntry, TheWholeEntry) {
  auto text = desktop_entry_text("/opt/corvana/corvana");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Corvana\nComment=Corvana - Phien dich cuoc hop AI\n"
            "Exec=\"/opt/corvana/corvana\"\nPath=/opt/corvana\nTerminal=false\n");
}

TEST(DesktopEntry, APathAnEntryCannotHoldIsRefused) {
  // Four paths hold a control character: line feed, tab, carriage return and 0x7f. The fifth holds
  // a lone 0xe9 byte, which is not valid UTF-8.
  for (std::string bad : {std::string("/home/an/line\nbreak/corvana"), std::string("/home/an/tab\there/corvana"),
                          std::string("/home/an/cr\rx/corvana"), std::string("/home/an/del\x7f/corvana"),
                          std::string("/home/an/latin1-\xe9/corvana")}) {
    SCOPED_TRACE(bad);
    auto text = desktop_entry_text(bad);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().text, "Đường dẫn exe có ký tự không dùng được trong lối tắt");
    auto dir = fresh_dir("refused");
    auto written = write_desktop_shortcuts(bad, {dir / "apps", dir / "desk"});
    EXPECT_FALSE(written.has_value());
    // The refusal has to come before any folder is made, so neither may exist afterwards.
    EXPECT_FALSE(fs::exists(dir / "apps"));
    EXPECT_FALSE(fs::exists(dir / "desk"));
    fs::remove_all(dir);
  }
}

TEST(DesktopShortcuts, WritesBothFilesThatTheValidatorAccepts) {
  auto dir = fresh_dir("write");
  for (const auto& c : path_cases()) {
    SCOPED_TRACE(c.name);
    // The folders are the same in every round, so each case after the first overwrites the files
    // of the one before.
    ShortcutFolders folders{dir / "share" / "applications", dir / "Desktop"};
    auto written = write_desktop_shortcuts(c.program, folders);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    const fs::path menu = folders.applications / "Corvana.desktop";
    const fs::path desk = folders.desktop / "Corvana.desktop";
    EXPECT_EQ(read_file(menu), *desktop_entry_text(c.program));
    EXPECT_EQ(read_file(desk), read_file(menu));
    EXPECT_EQ(fs::status(desk).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The menu entry must be exactly 0644, whereas the desktop copy is checked just for the
    // owner's execute bit.
    EXPECT_EQ(fs::status(menu).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    for (const auto& f : {menu, desk}) {
      auto v = validate(f);
      if (!v) continue;  // desktop-file-validate is not installed
      EXPECT_EQ(v->first, 0) << v->second;
      EXPECT_EQ(v->second, "");
    }
  }
  // Writing again replaces the files and leaves no temporary behind.
  for (const auto& folder : {dir / "share" / "applications", dir / "Desktop"}) {
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      (void)e;
      ++entries;
    }
    // Twelve cases were written under one name, so a single entry must remain; a second would be a
    // leftover.
    EXPECT_EQ(entries, 1u) << folder;
  }
  fs::remove_all(dir);
}

TEST(DesktopShortcuts, AFolderThatCannotBeMadeIsTheOperatingSystemsText) {
  auto dir = fresh_dir("blocked");
  std::ofstream(dir / "Desktop") << "a file, not a folder";
  // A regular file stands where the parent of "sub" should be, so making that folder fails with
  // ENOTDIR, whose text is expected below.
  auto written = write_desktop_shortcuts("/opt/corvana/corvana", {dir / "apps", dir / "Desktop" / "sub"});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "Not a directory");
  fs::remove_all(dir);
}

// Clears the variables that decide the folders before each test and puts them back afterwards, so
// the user's own settings neither affect the result nor get lost.
class ShortcutFoldersEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      // The value is copied before unsetenv, which may invalidate the pointer. A variable that was
      // unset gets no entry, and TearDown then unsets it again instead of setting it empty.
      if (const char* v = ::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    dir_ = fresh_dir("env");
  }
  void TearDown() override {
    for (const char* name : kVars) {
      auto it = saved_.find(name);
      if (it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    fs::remove_all(dir_);
  }
  static constexpr const char* kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DESKTOP_DIR"};
  std::map<std::string, std::string> saved_;
  fs::path dir_;
};

TEST_F(ShortcutFoldersEnv, FollowTheXdgVariablesAndTheUserDirsFile) {
  const std::string home = (dir_ / "home").string();
  fs::create_directories(dir_ / "home" / ".config");
  fs::create_directories(dir_ / "conf");
  // The desktop line comes after a comment and another key, so both must be skipped, and its $HOME
  // must be replaced by the value of HOME.
  std::ofstream(dir_ / "conf" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                                      "XDG_DESKTOP_DIR=\"$HOME/Bàn làm việc\"\n";
  // An absolute path unlike the one in "conf" shows which of the two files was read.
  std::ofstream(dir_ / "home" / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"/srv/desk\"\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string applications;
    std::string desktop;
  };
  // Without XDG_CONFIG_HOME the file under home/.config gives /srv/desk. Pointing it at "conf"
  // gives the folder under home, and pointing it at "none", which does not exist, falls back to
  // home/Desktop. XDG_DESKTOP_DIR overrides the file, and HOME may be absent when both other
  // variables supply the folders.
  const Case cases[] = {
      {"home only, its config", {{"HOME", home}}, home + "/.local/share/applications", "/srv/desk"},
      {"data home", {{"HOME", home}, {"XDG_DATA_HOME", "/data"}}, "/data/applications", "/srv/desk"},
      {"relative data home ignored", {{"HOME", home}, {"XDG_DATA_HOME", "rel"}}, home + "/.local/share/applications",
       "/srv/desk"},
      {"config home", {{"HOME", home}, {"XDG_CONFIG_HOME", (dir_ / "conf").string()}},
       home + "/.local/share/applications", home + "/Bàn làm việc"},
      {"no user-dirs file", {{"HOME", home}, {"XDG_CONFIG_HOME", (dir_ / "none").string()}},
       home + "/.local/share/applications", home + "/Desktop"},
      {"desktop variable", {{"HOME", home}, {"XDG_DESKTOP_DIR", "/d"}}, home + "/.local/share/applications", "/d"},
      {"no home but both set", {{"XDG_DATA_HOME", "/data"}, {"XDG_DESKTOP_DIR", "/d"}}, "/data/applications", "/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables left from the previous case would otherwise decide this one.
    for (const char* name : kVars) ::unsetenv(name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto folders = user_shortcut_folders();
    ASSERT_TRUE(folders.has_value()) << folders.error().text;
    EXPECT_EQ(folders->applications, c.applications);
    EXPECT_EQ(folders->desktop, c.desktop);
  }
  for (const char* name : kVars) ::unsetenv(name);
  auto none = user_shortcut_folders();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "HOME is not set");
}

TEST(RunningExecutable, IsThisProgram) {
  auto exe = running_executable();
  ASSERT_TRUE(exe.has_value());
  // Tied to the name of the test binary: renaming the build target means changing this text.
  EXPECT_EQ(exe->filename(), "desktop_shortcut_test");
  EXPECT_TRUE(exe->is_absolute());
}

}  // namespace
}  // namespace corvana::platform
