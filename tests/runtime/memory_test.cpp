// What a long meeting gives back: large releases reach the system, so its footprint falls back after a
// peak. Measured as the process's resident memory (Linux only; the Windows build does not run this).
#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/broadcast.h"
#include "support/resident_memory.h"

namespace corvana::rt {
namespace {

using corvana::testing::kMiB;
using corvana::testing::resident_bytes;

TEST(Memory, ALaggingReceiverThatLeavesGivesItsTextsBackToTheSystem) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in its quarantine";
#endif
  auto [tx, first] = make_broadcast<std::string>(512);
  { auto unused = std::move(first); }
  auto lagging = tx.subscribe();  // a page that stopped reading
  // Each large text is followed by a small allocation that outlives it, as the rest of a program makes
  // them: the freed texts then lie between memory still in use, below the top of the heap.
  std::vector<std::string> kept;
  kept.reserve(512);
  const std::size_t before = resident_bytes();
  for (int i = 0; i < 512; ++i) {
    tx.send(std::string(100 * 1024, static_cast<char>('a' + i % 26)));
    kept.emplace_back(64, 'k');
  }
  const std::size_t full = resident_bytes();
  ASSERT_GE(full, before + 45 * kMiB);
  { auto gone = std::move(lagging); }  // the page leaves: its 50 MiB of texts are freed
  EXPECT_LT(resident_bytes(), before + 8 * kMiB) << "held " << (resident_bytes() - before) / kMiB << " MiB";
}

}  // namespace
}  // namespace corvana::rt
