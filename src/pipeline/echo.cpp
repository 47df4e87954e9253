/*
 * Decides whether an accepted text repeats what another source said just before, using a short
 * time-ordered list that the caller owns and passes to every call.
 */
#include "pipeline/echo.h"

#include <algorithm>

namespace corvana::pipeline {

bool is_echo(std::deque<app::RecentText>& recent, std::string_view source, std::string key,
             std::chrono::steady_clock::time_point now) {
  if (key.size() < kEchoKeyMinBytes) return false;
  while (!recent.empty() && now - recent.front().seen_at > kEchoWindow) recent.pop_front();
  const bool echo = std::any_of(recent.begin(), recent.end(), [&](const app::RecentText& r) {
    return r.source != source && r.key == key;
  });
  // Leaving the echo out keeps the window tied to the first text's time, so repeated echoes cannot
  // prolong it.
  if (echo) return true;
  recent.push_back(app::RecentText{std::string(source), now, std::move(key)});
  if (recent.size() > kRecentTextsKept) recent.pop_front();
  return false;
}

}  // namespace corvana::pipeline
