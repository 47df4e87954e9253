#include "platform/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace corvana::platform {
namespace {

// The runtime sizes its thread pool from this: a process confined to fewer processors (taskset, a
// container's cpuset) must get that many threads, not one per processor of the machine.
TEST(UsableProcessors, FollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned confined = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) confined = usable_processors();
  });
  t.join();
  EXPECT_EQ(confined, 1u);
}

}  // namespace
}  // namespace corvana::platform
