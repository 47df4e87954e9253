// The running program lets go of the texts it published to its pages once they are read, or once the
// pages that had not read them are gone: large row updates must not pile up in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "support/http_test_client.h"
#include "support/subprocess.h"
#include "support/test_server.h"
#include "support/ws_test_client.h"

namespace corvana::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kReadyLine = "[ready] Host UI on http://127.0.0.1:8776/ (loopback only, session token protected)";
constexpr uint16_t kPort = 8776;
constexpr size_t kTextBytes = 1'900'000;  // one row's text, just under the 2 MiB body limit
constexpr int kUpdates = 60;              // about 110 MiB of texts in all
// What the program may hold beyond its resident size before the updates: the stored row, the reply
// and parse buffers of the request in progress, and the allocator's slack. Far below what keeping
// the texts costs.
constexpr long kSlackKib = 40 * 1024;

// The resident size of process `pid` in KiB (VmRSS).
long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The same row (seq 1) each time, with a text of kTextBytes that differs per version.
std::string row_body(int version) {
  return R"({"seq":1,"start_ms":0,"end_ms":1000,"source":"mic","lang":"en","raw":")" +
         std::string(kTextBytes, static_cast<char>('a' + version % 26)) +
         R"(","vi":"","en":"","status":"done","provider":"","model":"","stt_ms":0,"review":false,"gap":false,"error":""})";
}

class EventBusMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = make_temp_dir("corvana-bus");
    // Large blocks are mapped one by one and unmapped when freed, so the resident size follows what
    // the program holds rather than what the allocator keeps cached for later; in a sanitizer build,
    // freed blocks skip the quarantine that would otherwise hold them.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    proc_ = std::make_unique<Subprocess>(
        std::vector<std::string>{corvana_binary(), "--no-browser", "--no-nmt"},
        Subprocess::environment_with({{"CORVANA_HOME", tmp_.string()},
                                      {"LOCALAPPDATA", std::nullopt},
                                      {"MALLOC_MMAP_THRESHOLD_", "131072"},
                                      {"ASAN_OPTIONS", asan_options}}));
    if (!proc_->wait_for_stdout(kReadyLine)) {
      for (const auto& l : proc_->stderr_lines()) std::cerr << "stderr: " << l << "\n";
      FAIL() << "no ready line";
    }
    auto page = http_exchange(kPort, "GET / HTTP/1.1\r\nHost: 127.0.0.1:8776\r\n\r\n");
    ASSERT_EQ(page.status, 200);
    token_ = token_from_page(page.body);
    ASSERT_EQ(token_.size(), 48u);
  }
  void TearDown() override {
    proc_.reset();
    fs::remove_all(tmp_);
  }

  std::unique_ptr<WsTestClient> open_page() {
    return std::make_unique<WsTestClient>(kPort, "/ws?token=" + token_);
  }

  // Posts a new version of the row; the program publishes it to every open page.
  void update_row(int version) {
    const std::string body = row_body(version);
    auto reply = http_exchange(kPort, "POST /api/session/row HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nX-Corvana-Token: " +
                                          token_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // Waits up to `limit` for the resident size to drop to `kib` or below; the last size seen.
  long settle_below(long kib, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    long now = resident_kib(proc_->pid());
    while (now > kib && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      now = resident_kib(proc_->pid());
    }
    return now;
  }

  fs::path tmp_;
  std::unique_ptr<Subprocess> proc_;
  std::string token_;
};

TEST_F(EventBusMemory, TextsEveryPageHasReadAreFreed) {
  auto page = open_page();
  update_row(0);  // the first large request sets up the buffers every later one reuses
  ASSERT_GT(page->read().size(), kTextBytes);
  const long before = resident_kib(proc_->pid());
  for (int v = 1; v <= kUpdates; ++v) {
    update_row(v);
    ASSERT_GT(page->read().size(), kTextBytes);
  }
  const long after = settle_below(before + kSlackKib, 5s);
  std::cout << "[memory] resident " << before / 1024 << " MiB before, " << after / 1024 << " MiB after " << kUpdates
            << " updates read by the page\n";
  EXPECT_LE(after, before + kSlackKib) << "the program still holds the texts its page has read";
}

TEST_F(EventBusMemory, TextsOnlyAClosedPageHadLeftToReadAreFreed) {
  auto reader = open_page();
  auto stalled = open_page();  // never reads: its texts must be kept while it is open
  update_row(0);
  ASSERT_GT(reader->read().size(), kTextBytes);
  const long before = resident_kib(proc_->pid());
  for (int v = 1; v <= kUpdates; ++v) {
    update_row(v);
    ASSERT_GT(reader->read().size(), kTextBytes);
  }
  const long held = resident_kib(proc_->pid());
  EXPECT_GT(held, before + kSlackKib) << "the texts the stalled page has not read yet are gone";
  stalled->reset();
  const long after = settle_below(before + kSlackKib, 10s);
  std::cout << "[memory] resident " << before / 1024 << " MiB before, " << held / 1024 << " MiB while a page lags "
            << kUpdates << " updates behind, " << after / 1024 << " MiB after it closed\n";
  EXPECT_LE(after, before + kSlackKib) << "the program still holds the texts of a page that is gone";
}

}  // namespace
}  // namespace corvana::testing
