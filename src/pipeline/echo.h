// Echo suppression between sources: the same words caught by the microphone and by the loopback
// capture (or a browser tab) within a short time make one row, not two.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "app/live_state.h"

namespace corvana::pipeline {

inline constexpr std::size_t kEchoKeyMinBytes = 8;
inline constexpr std::chrono::milliseconds kEchoWindow{3200};
inline constexpr std::size_t kRecentTextsKept = 16;

// Checks the comparison key of an accepted text against the texts of the last kEchoWindow (oldest
// first in `recent`; older entries are removed first, one exactly kEchoWindow old stays). True when
// another source had the same key: the text is an echo and nothing is recorded. Otherwise the key
// is recorded for `source` (the oldest entry goes beyond kRecentTextsKept) and the result is false.
// Keys shorter than kEchoKeyMinBytes are never an echo and never recorded; the same key from the
// same source is no echo either (a speaker may repeat a sentence).
[[nodiscard]] bool is_echo(std::deque<app::RecentText>& recent, std::string_view source, std::string key,
                           std::chrono::steady_clock::time_point now);

}  // namespace corvana::pipeline
