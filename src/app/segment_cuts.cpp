/*
 * Keeps one high-water mark per stream under a mutex: note raises it, and is_newest compares
 * against it.
 */
#include "app/segment_cuts.h"

#include <algorithm>

namespace corvana::app {

void SegmentCuts::note(uint64_t stream, uint64_t cut) {
  std::lock_guard lk(mu_);
  auto& newest = newest_[stream];
  newest = std::max(newest, cut);
}

bool SegmentCuts::is_newest(uint64_t stream, uint64_t cut) const {
  std::lock_guard lk(mu_);
  auto it = newest_.find(stream);
  // With 5 noted, 5 passes and 4 does not; a stream with nothing noted passes too.
  return it == newest_.end() || it->second <= cut;
}

}  // namespace corvana::app
