// The shared counters that a handling raises and must lower again however it ends (returned, failed,
// or dropped at one of its waits, as at shutdown).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvana::pipeline {

// One running recognition of a final segment or held clip in AppState::in_flight, from construction
// to destruction.
class InFlight {
 public:
  explicit InFlight(std::atomic<uint64_t>& count) : count_(count) { count_.fetch_add(1); }
  ~InFlight() { count_.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<uint64_t>& count_;
};

// The one running catch-up pass: taken only when the flag was false (compare-and-exchange), given
// back when the holder is destroyed.
class CatchUpTurn {
 public:
  explicit CatchUpTurn(std::atomic<bool>& flag) : flag_(flag) {
    bool idle = false;
    held_ = flag_.compare_exchange_strong(idle, true);
  }
  ~CatchUpTurn() {
    if (held_) flag_.store(false);
  }
  CatchUpTurn(const CatchUpTurn&) = delete;
  CatchUpTurn& operator=(const CatchUpTurn&) = delete;

  // False when another pass was already running.
  [[nodiscard]] bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_ = false;
};

// 16 kHz samples as seconds.
[[nodiscard]] double clip_seconds(std::size_t samples);

}  // namespace corvana::pipeline
