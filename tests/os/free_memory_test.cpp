// What the allocator keeps of a long meeting's passing audio. Measured as the process's resident memory
// (Linux only; the Windows build does not run this).
#include "os/free_memory.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/resident_memory.h"

namespace corvana::os {
namespace {

using corvana::testing::kMiB;
using corvana::testing::resident_bytes;

// As the pipeline does it: worker threads take utterances of 1 to 8 s of audio, each freed by whichever
// thread ends its recognition, while every utterance leaves a small row text that lives on.
TEST(FreeMemory, PassingAudioDoesNotStayInTheFootprintBesideTheRowsThatLiveOn) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in its quarantine";
#endif
  return_large_blocks_at_once();
  { std::vector<char> earlier(4 * kMiB, 1); }  // a large block freed before: glibc's own rule learns from it
  std::mutex mu;
  std::vector<std::unique_ptr<std::string>> rows;
  std::vector<std::unique_ptr<std::vector<float>>> in_flight;
  const std::size_t before = resident_bytes();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < 4; ++t) {
    workers.emplace_back([&, seed = 7u + t]() mutable {
      for (int i = 0; i < 1000; ++i) {
        seed = seed * 1103515245u + 12345u;
        auto clip = std::make_unique<std::vector<float>>(16000 * (1 + (seed >> 16) % 8), 0.5f);
        std::unique_ptr<std::vector<float>> done;
        {
          std::lock_guard lock(mu);
          rows.push_back(std::make_unique<std::string>(100, 'r'));
          in_flight.push_back(std::move(clip));
          if (in_flight.size() > 3) {
            done = std::move(in_flight.front());
            in_flight.erase(in_flight.begin());
          }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  in_flight.clear();
  // The rows themselves take about half a mebibyte.
  EXPECT_LT(resident_bytes(), before + 6 * kMiB) << "grew " << (resident_bytes() - before) / kMiB << " MiB";
}

}  // namespace
}  // namespace corvana::os
