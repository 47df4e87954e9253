/*
 * Builds the stall message from the limits it is given.
 */
#include "platform/http_get.h"

namespace corvana::platform {

std::string stall_text(const HttpGetLimits& limits) {
  const auto window = limits.stall_window.count();
  // A window of 60000 reads "60 seconds", while 1500 stays exact as "1500 milliseconds".
  const std::string span =
      window % 1000 == 0 ? std::to_string(window / 1000) + " seconds" : std::to_string(window) + " milliseconds";
  return "Operation too slow. Less than " + std::to_string(limits.stall_min_bytes_per_second) +
         " bytes/sec transferred the last " + span;
}

}  // namespace corvana::platform
