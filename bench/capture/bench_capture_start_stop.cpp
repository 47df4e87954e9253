// Start and stop of the capture threads against a private PulseAudio daemon (null source "micnull",
// the null sink "spk" by loopback): from the thread's spawn to its first chunk, and from the stop flag
// to the thread's end (its channel closing). 20 rounds per source; prints the median and the worst.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "pipeline/audio_wasapi.h"
#include "platform/audio_capture.h"
#include "support/pulse_daemon.h"

namespace {

using namespace corvana;
using Clock = std::chrono::steady_clock;

struct Round {
  double first_chunk_ms;
  double stop_ms;
};

Round one_round(const std::shared_ptr<platform::AudioBackend>& backend, bool loopback) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::make_channel<pipeline::AudioChunk>(pipeline::kCaptureChannelCapacity);
  const auto t0 = Clock::now();
  auto started = pipeline::spawn_capture_thread(pipeline::CaptureParams{
      std::nullopt, loopback ? "partner" : "mic", stop, std::move(tx), std::nullopt, loopback, backend, nullptr});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text.c_str());
    std::exit(1);
  }
  Round r{};
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        if (!co_await rx.recv()) co_return;
        r.first_chunk_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Let it run a little, then stop it and wait for the channel to close (the thread's end).
        for (int i = 0; i < 10; ++i) (void)co_await rx.recv();
        const auto s0 = Clock::now();
        stop->store(true);
        while (co_await rx.recv()) {
        }
        r.stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
      },
      boost::asio::use_future);
  io.run();
  done.get();
  return r;
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-28s median %6.1f ms, worst %6.1f ms (goal under 200 ms)\n", what, v[v.size() / 2], v.back());
}

}  // namespace

int main() {
  testing::PulseDaemon daemon;
  if (!daemon.error().empty()) {
    std::fprintf(stderr, "bench/capture: %s\n", daemon.error().c_str());
    return 1;
  }
  auto backend = platform::make_system_audio_backend();
  for (bool loopback : {false, true}) {
    std::vector<double> first, stopped;
    for (int i = 0; i < 20; ++i) {
      auto r = one_round(backend, loopback);
      first.push_back(r.first_chunk_ms);
      stopped.push_back(r.stop_ms);
    }
    std::printf("%s (%s), 20 rounds:\n", loopback ? "partner" : "mic", loopback ? "spk monitor" : "micnull");
    report("start to first chunk:", first);
    report("stop to thread end:", stopped);
  }
  return 0;
}
