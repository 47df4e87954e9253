// The quit route of the running program: the page's quit button ends the whole process cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <filesystem>
#include <string>

#include "support/http_test_client.h"
#include "support/subprocess.h"
#include "support/test_server.h"

namespace corvana::testing {
namespace {
namespace fs = std::filesystem;

const std::string kReadyLine = "[ready] Host UI on http://127.0.0.1:8776/ (loopback only, session token protected)";
const std::string kClosingLine = "[shutdown] Closing Corvana cleanly...";
constexpr uint16_t kPort = 8776;

// One request on a keep-alive connection that this side closes after the reply: the side that closes
// first keeps the TIME_WAIT, and it must not be the program's port 8776, which later tests bind.
HttpReply request(std::string_view method, std::string_view target, std::string_view headers) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers);
  if (method == "POST") raw += "Content-Length: 0\r\n";
  raw += "\r\n";
  return http_exchange(kPort, raw);
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
  size_t n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

class QuitBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = make_temp_dir("corvana-quit");
    proc_ = std::make_unique<Subprocess>(
        std::vector<std::string>{corvana_binary(), "--no-browser", "--no-nmt"},
        Subprocess::environment_with({{"CORVANA_HOME", tmp_.string()}, {"LOCALAPPDATA", std::nullopt}}));
    if (!proc_->wait_for_stdout(kReadyLine)) {
      for (const auto& l : proc_->stderr_lines()) std::cerr << "stderr: " << l << "\n";
      for (const auto& l : proc_->stdout_lines()) std::cerr << "stdout: " << l << "\n";
      FAIL() << "no ready line";
    }
    auto page = request("GET", "/", "Host: 127.0.0.1:8776\r\n");
    ASSERT_EQ(page.status, 200);
    token_ = token_from_page(page.body);
    ASSERT_EQ(token_.size(), 48u) << "the main page carries no session token";
  }
  void TearDown() override {
    proc_.reset();
    fs::remove_all(tmp_);
  }
  std::string auth() const { return "Host: 127.0.0.1:8776\r\nX-Corvana-Token: " + token_ + "\r\n"; }

  fs::path tmp_;
  std::unique_ptr<Subprocess> proc_;
  std::string token_;
};

TEST_F(QuitBinary, QuitAnswersThenTheProgramClosesCleanlyWithCodeZero) {
  auto r = request("POST", "/api/quit", auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(proc_->wait_exit(), 0);
  auto out = proc_->stdout_lines();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), kClosingLine);
  EXPECT_EQ(count_lines(out, kClosingLine), 1u);
}

TEST_F(QuitBinary, AnOpenMainSocketDoesNotHoldTheShutdown) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string upgrade = "GET /ws?token=" + token_ +
                              " HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(::write(fd, upgrade.data(), upgrade.size()), static_cast<ssize_t>(upgrade.size()));
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;

  EXPECT_EQ(request("POST", "/api/quit", auth()).status, 200);
  EXPECT_EQ(proc_->wait_exit(), 0);
  EXPECT_EQ(proc_->stdout_lines().back(), kClosingLine);
  // Reset rather than close, so the socket the program left behind does not wait on port 8776.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

TEST_F(QuitBinary, AHalfSentBodyDoesNotHoldTheExit) {
  RawClient stalled(kPort);
  ASSERT_TRUE(stalled.send("POST /api/session/row HTTP/1.1\r\n" + auth() +
                           "Content-Type: application/json\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
  // The interim reply says the program has read the header and now waits for the body.
  ASSERT_EQ(stalled.read_reply().status, 100);
  ASSERT_TRUE(stalled.send("{\"seq\":"));

  EXPECT_EQ(request("POST", "/api/quit", auth()).status, 200);
  EXPECT_EQ(proc_->wait_exit(), 0) << "the program did not end while a request body was half sent";
  EXPECT_EQ(proc_->stdout_lines().back(), kClosingLine);
  EXPECT_TRUE(stalled.wait_closed(std::chrono::seconds(1)));
  // Reset, so the connection the program closed leaves nothing behind on port 8776.
  stalled.reset();
}

TEST_F(QuitBinary, TwoQuitsFireTheShutdownOnce) {
  EXPECT_EQ(request("POST", "/api/quit", auth()).status, 200);
  auto second = request("POST", "/api/quit", auth());
  // The second either still reaches the server, and only answers, or finds it gone.
  EXPECT_TRUE(second.status == 200 || second.status == 0) << second.status;
  EXPECT_EQ(proc_->wait_exit(), 0);
  EXPECT_EQ(count_lines(proc_->stdout_lines(), kClosingLine), 1u);
}

TEST_F(QuitBinary, AQuitWithoutTheTokenStopsNothing) {
  auto r = request("POST", "/api/quit", "Host: 127.0.0.1:8776\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Invalid session token");
  auto ready = request("GET", "/api/ready", auth());
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(count_lines(proc_->stdout_lines(), kClosingLine), 0u);
  proc_->signal(SIGINT);
  EXPECT_EQ(proc_->wait_exit(), 0);
}

}  // namespace
}  // namespace corvana::testing
