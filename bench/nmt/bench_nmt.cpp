// Figures for translate_text against the stand-in llama-server:
//  1. overhead: median time of one translate_text call minus the median time of the same chat
//     request sent by a bare blocking socket client (the stand-in's own time, connection included);
//  2. concurrency: 8 calls at once against a stand-in that sleeps 50 ms per request, compared with
//     one call alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/timing.h"
#include "nmt/nmt_chat.h"
#include "nmt/nmt_engine.h"
#include "nmt/prompts.h"
#include "nmt/translate.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace corvana;
using Clock = std::chrono::steady_clock;

// Both clients send this same sentence, and the reply token limit is worked out from it too.
constexpr const char* kSource = "Chúng ta cần chốt bản vẽ thi công tầng điển hình trong tuần này";
constexpr const char* kReply = "We need to finalise the typical floor shop drawings this week";

// Drives one coroutine to its end on the calling thread. io.run() returns when io has no work
// left, so a task that leaves lasting work on io would keep this call from returning. An exception
// in the task is rethrown from the completion handler and comes out of io.run() to the caller.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // An io_context stays stopped after run() has used up its work. Without restart() the second
  // call would return at once and out would still be empty.
  io.restart();
  io.run();
  return std::move(*out);
}

using bench::median;
using bench::ms_since;

// One POST by hand: connect, write, read to the end (the request asks the server to close).
double bare_request_ms(std::uint16_t port, const std::string& body) {
  // Connection: close matters because the read loop below knows the reply is over only when the
  // server closes. Content-Length is body.size(), which counts bytes, as HTTP needs, and not
  // characters.
  std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  // The clock starts after the request text is built but before the socket exists, so connecting
  // is timed and string work is not.
  auto t = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[8192];
  // The reply is thrown away; recv gives 0 at the server's close and a negative value on an error,
  // and both end the loop.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return ms_since(t);
}

// A temporary directory tree holding the executable, model and log paths that start_nmt is given.
// The process id keeps parallel runs apart and the name keeps the two measurements apart. In main
// it is declared before the engine, so the engine pointer is released before the directory is
// removed.
struct Folder {
  fs::path root;
  fs::path exe, model, log;
  explicit Folder(const std::string& name, const std::string& knobs) {
    root = fs::temp_directory_path() / ("corvana_bench_nmt_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(root);
    fs::create_directories(root / "runtimes" / "llama-cpu");
    fs::create_directories(root / "assets");
    fs::create_directories(root / "logs");
    exe = root / "runtimes" / "llama-cpu" / "llama-server";
    fs::create_symlink(CORVANA_FAKE_LLAMA, exe);
    model = root / "assets" / "gemma.gguf";
    log = root / "logs" / "nmt_cpu.log";
    std::ofstream(model) << knobs;
  }
  ~Folder() { fs::remove_all(root); }
};

std::shared_ptr<nmt::NmtEngine> start(asio::io_context& io, const Folder& f) {
  auto engine = run(io, nmt::start_nmt(f.exe, f.model, "CPU", f.log, 4, 0));
  if (!engine) {
    std::fprintf(stderr, "start_nmt failed: %s\n", engine.error().text.c_str());
    std::exit(1);
  }
  return *engine;
}

}  // namespace

int main() {
  asio::io_context io;

  // 1. Overhead against a stand-in that answers at once.
  {
    Folder f("fast", std::string("reply=") + kReply + "\n");
    auto engine = start(io, f);
    auto port = run(io, nmt::ensure_nmt_alive(engine, std::nullopt))->port;
    // Built once, outside the timed loop, so the bare time covers only the exchange with the
    // server.
    const std::string body = nmt::chat_request_body(
        nmt::interpreter_system_prompt("Vietnamese", "English", nmt::build_glossary("construction", "")),
        nmt::interpreter_user_prompt("Vietnamese", kSource), 0.0f, nmt::reply_max_tokens(kSource));
    constexpr int kRounds = 300;
    std::vector<double> bare, full;
    for (int i = 0; i < 20; ++i) {  // warm both paths
      bare_request_ms(port, body);
      run(io, nmt::translate_text(engine, kSource, "vi", "en", "construction", ""));
    }
    // The two clients take turns within each round, so a change in machine load during the run
    // touches both medians alike.
    for (int i = 0; i < kRounds; ++i) {
      bare.push_back(bare_request_ms(port, body));
      auto t = Clock::now();
      auto r = run(io, nmt::translate_text(engine, kSource, "vi", "en", "construction", ""));
      full.push_back(ms_since(t));
      if (!r) {
        std::fprintf(stderr, "translate_text failed: %s\n", r.error().text.c_str());
        return 1;
      }
    }
    double b = median(bare), m = median(full);
    std::printf("translate_text median          %8.3f ms\n", m);
    std::printf("bare request median (stand-in) %8.3f ms\n", b);
    // This is a difference of two medians, not a median of differences: 1.4 ms against 0.9 ms
    // prints 0.5 ms. The goal is only printed and does not affect the exit code.
    std::printf("overhead median                %8.3f ms   (goal: at most 1 ms)\n", m - b);
  }

  // 2. Concurrency against a stand-in that sleeps 50 ms per request.
  {
    Folder f("slow", std::string("reply=") + kReply + "\ndelay_ms=50\n");
    auto engine = start(io, f);
    std::vector<double> one, eight;
    for (int round = 0; round < 10; ++round) {
      auto t = Clock::now();
      run(io, nmt::translate_text(engine, kSource, "vi", "en", "construction", ""));
      one.push_back(ms_since(t));

      // The eight calls run on their own context while nothing is driving io, so they must be able
      // to finish without it. A new one each round also needs no restart().
      asio::io_context pool_io;
      std::atomic<int> done{0};
      auto t8 = Clock::now();
      // All eight are queued before any thread starts, since run() on a context without work
      // returns at once.
      for (int i = 0; i < 8; ++i) {
        asio::co_spawn(pool_io, nmt::translate_text(engine, kSource, "vi", "en", "construction", ""),
                       [&](std::exception_ptr, Result<nmt::Translation> r) { done += r.has_value(); });
      }
      std::vector<std::thread> threads;
      // Four threads serve eight calls, which works out only if waiting does not hold a thread.
      // Blocking calls would go in two batches, about 100 ms, where overlapping ones take about 50
      // ms.
      for (int i = 0; i < 4; ++i) threads.emplace_back([&] { pool_io.run(); });
      // The join comes before done is read and before pool_io leaves scope, as the handlers use
      // both from the pool threads.
      for (auto& th : threads) th.join();
      eight.push_back(ms_since(t8));
      if (done.load() != 8) {
        std::fprintf(stderr, "only %d of 8 concurrent translations succeeded\n", done.load());
        return 1;
      }
    }
    std::printf("one call, stand-in sleeps 50 ms       median %8.3f ms\n", median(one));
    std::printf("8 concurrent calls, stand-in 50 ms    median %8.3f ms   (goal: about one call)\n", median(eight));
  }
  return 0;
}
