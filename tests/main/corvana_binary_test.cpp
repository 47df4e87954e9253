// The corvana executable as a user starts it: banner, data folder, flags, the fixed port, Ctrl+C,
// one program per data folder, and what its browser window inherits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/subprocess.h"
#include "support/test_server.h"

namespace corvana::testing {
namespace {
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kRule(60, '=');
const std::string kReadyLine = "[ready] Host UI on http://127.0.0.1:8776/ (loopback only, session token protected)";

// An environment without any variable that picks the data folder, plus `extra`.
std::vector<std::string> clean_env(Env extra) {
  Env e = {{"CORVANA_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
  for (auto& [k, v] : extra) e[k] = v;
  return Subprocess::environment_with(e);
}

std::string data_dir_line(Subprocess& p) {
  EXPECT_TRUE(p.wait_for_stdout("  Data Dir: "));
  for (const auto& l : p.stdout_lines()) {
    if (l.rfind("  Data Dir: ", 0) == 0) return l.substr(12);
  }
  return {};
}

// A connection to the program's port that has had one request answered and stays open.
int open_answered_connection() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8776);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const std::string request = "GET /api/app-info HTTP/1.1\r\nHost: 127.0.0.1:8776\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
  std::string reply;
  char c;
  while (reply.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) reply.push_back(c);
  return reply.starts_with("HTTP/1.1 200") ? fd : -1;
}

// Closes with a reset, so that no TIME_WAIT is left on either side of port 8776.
void reset_connection(int fd) {
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

class CorvanaBinary : public ::testing::Test {
 protected:
  void SetUp() override { tmp_ = make_temp_dir("corvana-bin"); }
  void TearDown() override { fs::remove_all(tmp_); }
  fs::path tmp_;
};

TEST_F(CorvanaBinary, PrintsTheBannerServesAndClosesCleanlyOnInterrupt) {
  Subprocess p({corvana_binary(), "--no-browser", "--no-nmt"}, clean_env({{"CORVANA_HOME", tmp_.string()}}));
  ASSERT_TRUE(p.wait_for_stdout(kReadyLine));
  auto out = p.stdout_lines();
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out[0], kRule);
  EXPECT_EQ(out[1], "  CORVANA v3.2.0 — Local-First Meeting Interpreter");
  EXPECT_EQ(out[2], "  Data Dir: " + tmp_.string());
  EXPECT_EQ(out[3], kRule);
  EXPECT_EQ(out[4].rfind("[hw] CPU logical cores: ", 0), 0u) << out[4];
  EXPECT_EQ(out.back(), kReadyLine);
  EXPECT_TRUE(fs::is_directory(tmp_ / "logs"));
  EXPECT_TRUE(fs::is_directory(tmp_ / "sessions"));
  EXPECT_FALSE(fs::exists(tmp_ / "preferences.json"));  // start-up never writes it

  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
  out = p.stdout_lines();
  EXPECT_EQ(out.back(), "[shutdown] Closing Corvana cleanly...");
}

TEST_F(CorvanaBinary, ASecondInterruptAfterTheClosingLineEndsAtOnce) {
  Subprocess p({corvana_binary(), "--no-browser", "--no-nmt"}, clean_env({{"CORVANA_HOME", tmp_.string()}}));
  ASSERT_TRUE(p.wait_for_stdout(kReadyLine));
  p.signal(SIGINT);
  ASSERT_TRUE(p.wait_for_stdout("[shutdown] Closing Corvana cleanly..."));
  p.signal(SIGINT);
  auto code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(*code == 0 || *code == 128 + SIGINT) << *code;
  size_t closing = 0;
  for (const auto& l : p.stdout_lines()) closing += l == "[shutdown] Closing Corvana cleanly...";
  EXPECT_EQ(closing, 1u);
}

TEST_F(CorvanaBinary, ABusyPortEndsWithTheBindMessageAndCode101) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // earlier tests leave TIME_WAIT behind
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8776);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  Subprocess p({corvana_binary(), "--no-browser", "--no-nmt"}, clean_env({{"CORVANA_HOME", tmp_.string()}}));
  EXPECT_EQ(p.wait_exit(), 101);
  ::close(fd);
  auto err = p.stderr_lines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "Failed to bind 127.0.0.1:8776 — close previous Corvana first: Address already in use");
  for (const auto& l : p.stdout_lines()) EXPECT_EQ(l.find("[ready] Host UI"), std::string::npos);
}

struct HomeCase {
  const char* name;
  Env env;               // values may hold {tmp} for the test's folder
  std::string want;      // expected Data Dir, with {tmp}
};

std::string fill(std::string s, const fs::path& tmp) {
  for (size_t at; (at = s.find("{tmp}")) != std::string::npos;) s.replace(at, 5, tmp.string());
  return s;
}

TEST_F(CorvanaBinary, DataFolderFollowsTheEnvironment) {
  const HomeCase cases[] = {
      {"CORVANA_HOME wins", {{"CORVANA_HOME", "{tmp}/home"}, {"LOCALAPPDATA", "{tmp}/local"}}, "{tmp}/home"},
      {"blank CORVANA_HOME falls back", {{"CORVANA_HOME", "   "}, {"LOCALAPPDATA", "{tmp}/local"}}, "{tmp}/local/Corvana"},
      {"spaces kept", {{"CORVANA_HOME", " spaced home "}}, " spaced home "},
      {"LOCALAPPDATA", {{"LOCALAPPDATA", "{tmp}/local"}}, "{tmp}/local/Corvana"},
      {"empty LOCALAPPDATA is relative", {{"LOCALAPPDATA", ""}}, "Corvana"},
      {"XDG data home", {{"XDG_DATA_HOME", "{tmp}/xdg"}, {"HOME", "{tmp}/h"}}, "{tmp}/xdg/Corvana"},
      {"relative XDG ignored", {{"XDG_DATA_HOME", "rel"}, {"HOME", "{tmp}/h"}}, "{tmp}/h/.local/share/Corvana"},
      {"HOME", {{"HOME", "{tmp}/h"}}, "{tmp}/h/.local/share/Corvana"},
      {"nothing set", {{"HOME", std::nullopt}}, "{tmp}/CorvanaData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    for (const auto& [k, v] : c.env) env[k] = v ? std::optional<std::string>(fill(*v, tmp_)) : std::nullopt;
    Subprocess p({corvana_binary(), "--no-browser", "--no-nmt"}, clean_env(env), tmp_.string());
    std::string want = fill(c.want, tmp_);
    EXPECT_EQ(data_dir_line(p), want);
    p.signal(SIGKILL);
    p.wait_exit();
    fs::path made = fs::path(want).is_absolute() ? fs::path(want) : tmp_ / want;
    EXPECT_TRUE(fs::is_directory(made / "logs")) << made;
  }
}

// A stand-in browser on PATH that records its arguments.
fs::path install_fake_browser(const fs::path& dir) {
  fs::create_directories(dir / "bin");
  fs::path script = dir / "bin" / "chromium";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir / "browser-args").string() << "\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return dir / "browser-args";
}

TEST_F(CorvanaBinary, OpensTheBrowserAppWindowUnlessTold) {
  fs::path record = install_fake_browser(tmp_);
  const std::string path = (tmp_ / "bin").string() + ":/usr/bin:/bin";
  struct Case {
    std::vector<std::string> args;
    bool opens;
  } cases[] = {
      {{"--no-nmt", "--no-browser", "--no-browser"}, false},
      {{"--no-nmt", "--no-browser=1"}, true},
  };
  for (const auto& c : cases) {
    fs::remove(record);
    std::vector<std::string> argv{corvana_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess p(argv, clean_env({{"CORVANA_HOME", (tmp_ / "home").string()}, {"PATH", path}}));
    ASSERT_TRUE(p.wait_for_stdout(kReadyLine));
    if (c.opens) {
      for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(record);
      std::string args((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(args, "--app=http://127.0.0.1:8776/\n--window-size=1180,820\n");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(fs::exists(record));
    }
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(), 0);
  }
}

// Every descriptor the program holds while serving (its runtime's, the listener, the connections,
// the data folder's lock, ...) is closed when a child process starts another program.
TEST_F(CorvanaBinary, EveryDescriptorOfTheServingProgramIsCloseOnExec) {
  Subprocess p({corvana_binary(), "--no-browser", "--no-nmt"}, clean_env({{"CORVANA_HOME", tmp_.string()}}));
  ASSERT_TRUE(p.wait_for_stdout(kReadyLine));
  const int connection = open_answered_connection();
  ASSERT_GE(connection, 0);

  const fs::path fds = "/proc/" + std::to_string(p.pid()) + "/fd";
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator(fds)) {
    const int fd = std::stoi(entry.path().filename().string());
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (fd <= 2) continue;
    sockets += target.starts_with("socket:");
    std::ifstream info("/proc/" + std::to_string(p.pid()) + "/fdinfo/" + std::to_string(fd));
    std::string line;
    unsigned long flags = 0;
    while (std::getline(info, line)) {
      if (line.starts_with("flags:")) flags = std::stoul(line.substr(6), nullptr, 8);
    }
    EXPECT_NE(flags & 02000000, 0u) << "descriptor " << fd << " (" << target << ") is inherited by children";
  }
  EXPECT_GE(sockets, 2);  // the listener and the connection at least
  EXPECT_TRUE(fs::exists(tmp_ / "corvana.lock"));

  reset_connection(connection);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
}

// The browser app window outlives the program. It must get standard input, output and error and
// nothing else (with the listening socket it would hold port 8776 after we exit, and the next start
// would fail to bind), every signal at its default action and none blocked.
TEST_F(CorvanaBinary, TheBrowserWindowKeepsNothingOfOursAndARestartBindsAtOnce) {
  fs::create_directories(tmp_ / "bin");
  fs::copy_file(CORVANA_FAKE_BROWSER, tmp_ / "bin" / "chromium");
  const fs::path record = tmp_ / "browser-record";
  const auto env = clean_env({{"CORVANA_HOME", (tmp_ / "home").string()},
                              {"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"},
                              {"FAKE_BROWSER_RECORD", record.string()}});
  std::vector<std::string> recorded;
  {
    Subprocess first({corvana_binary(), "--no-nmt"}, env);
    ASSERT_TRUE(first.wait_for_stdout(kReadyLine));
    for (int i = 0; i < 2000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(record)) << "the browser was not started";
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) recorded.push_back(line);
    first.signal(SIGINT);
    EXPECT_EQ(first.wait_exit(), 0);
  }
  ASSERT_FALSE(recorded.empty());
  ASSERT_TRUE(recorded[0].starts_with("pid "));
  const int browser = std::stoi(recorded[0].substr(4));
  std::vector<std::string> rest(recorded.begin() + 1, recorded.end());
  for (auto& line : rest) {
    if (auto at = line.find(" pipe:["); line.starts_with("fd ") && at != std::string::npos) line.resize(at + 5);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "arg --app=http://127.0.0.1:8776/",
                      "arg --window-size=1180,820",
                      "fd 0 /dev/null",
                      "fd 1 pipe",  // the program's own output and error: this test's pipes
                      "fd 2 pipe",
                      "SigBlk:\t0000000000000000",
                      "SigIgn:\t0000000000000000",
                      "session leader yes",
                  }));
  EXPECT_EQ(::kill(browser, 0), 0) << "the window closed with the program";

  // The window still runs; the next start binds the port at once.
  Subprocess second({corvana_binary(), "--no-nmt", "--no-browser"}, env);
  EXPECT_TRUE(second.wait_for_stdout(kReadyLine));
  for (const auto& l : second.stderr_lines()) EXPECT_EQ(l.find("Failed to bind"), std::string::npos) << l;
  second.signal(SIGINT);
  EXPECT_EQ(second.wait_exit(), 0);
  ::kill(browser, SIGKILL);
}

// A second start on a data folder in use ends before it probes, provisions or downloads anything:
// two programs would write the same download temporaries.
TEST_F(CorvanaBinary, ASecondStartOnTheSameDataFolderEndsBeforeAnyDownload) {
  Subprocess first({corvana_binary(), "--no-browser", "--no-nmt"}, clean_env({{"CORVANA_HOME", tmp_.string()}}));
  ASSERT_TRUE(first.wait_for_stdout(kReadyLine));

  Subprocess second({corvana_binary(), "--no-browser", "--no-nmt"}, clean_env({{"CORVANA_HOME", tmp_.string()}}));
  EXPECT_EQ(second.wait_exit(), 101);
  EXPECT_EQ(second.stdout_lines(), (std::vector<std::string>{kRule, "  CORVANA v3.2.0 — Local-First Meeting Interpreter",
                                                             "  Data Dir: " + tmp_.string(), kRule}));
  EXPECT_EQ(second.stderr_lines(),
            (std::vector<std::string>{"Data folder " + tmp_.string() +
                                      " is in use by another Corvana — close previous Corvana first"}));

  // The first one serves on undisturbed.
  const int connection = open_answered_connection();
  EXPECT_GE(connection, 0);
  if (connection >= 0) reset_connection(connection);
  first.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(), 0);
}

// A data folder that cannot be created offers no lock file either: the start goes on to serve, and
// the steps that need the folder report their own failures.
TEST_F(CorvanaBinary, ADataFolderThatCannotBeCreatedStillServes) {
  std::ofstream(tmp_ / "file") << "a file where a folder would have to be";
  const std::string home = (tmp_ / "file" / "home").string();
  Subprocess p({corvana_binary(), "--no-browser", "--no-nmt"}, clean_env({{"CORVANA_HOME", home}}));
  EXPECT_EQ(data_dir_line(p), home);
  EXPECT_TRUE(p.wait_for_stdout(kReadyLine));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace corvana::testing
