// The newest segment each segmenter has cut, as the utterance handlings learn of them. A partial clip
// still waiting for a recogniser asks whether a newer partial or the final clip of its utterance has
// come since: its text would be out of date before anyone saw it.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace corvana::app {

// Thread-safe. Its lock is never held across a wait or while calling out, so it may be asked under
// another primitive's lock (the whisper gate asks it under its own).
class SegmentCuts {
 public:
  // `cut` of `stream` has been handed to its handling; a lower cut arriving late changes nothing.
  void note(uint64_t stream, uint64_t cut);
  // True while no later cut of `stream` has been noted.
  [[nodiscard]] bool is_newest(uint64_t stream, uint64_t cut) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, uint64_t> newest_;  // one entry per segmenter that ever cut a segment
};

}  // namespace corvana::app
