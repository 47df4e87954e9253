// The spoken-acronym patterns are built on first use; callers that arrive together all wait for
// the one build and then share it. Kept in its own executable so that no earlier test has built
// them already.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/acronyms.h"
#include "knowledge/fact_check.h"

namespace corvana::knowledge {
namespace {

TEST(NormalizeAcronyms, ConcurrentFirstCallsShareOneBuild) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::string> results(kThreads);
  std::vector<const void*> lists(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      results[i] = normalize_acronyms("  HỆ THỐNG HÁT VÊ A XÊ   và bim ");
      lists[i] = &spoken_acronym_regexes();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], "HỆ THỐNG HVAC và BIM");  // 15 capitals of 20 letters: no sentence case
    EXPECT_EQ(lists[i], lists[0]);
  }
  EXPECT_EQ(spoken_acronym_regexes().size(), 12u);
}

TEST(CheckFacts, ConcurrentCallsAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        const FactCheck f = check_facts("HVAC 2024, 1.000 USD", "hvac 2024, 1,000 usd");
        if (!f.passed) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace corvana::knowledge
