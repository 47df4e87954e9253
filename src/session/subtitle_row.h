// One transcript row, the unit of the session store, the journal, the API and the live events.
#pragma once

#include <cstdint>
#include <string>

namespace corvana::session {

// Fields in declared order; that order is also the key order wherever a row is written field by field.
struct SubtitleRow {
  uint64_t seq = 0;       // row identity
  uint64_t start_ms = 0;  // session clock
  uint64_t end_ms = 0;
  std::string source;     // speaker or channel label
  std::string lang;
  std::string raw;
  std::string vi;
  std::string en;
  std::string target_lang;
  std::string translated;
  std::string status;     // "source", "done" or "gap"
  std::string provider;
  std::string model;
  uint64_t stt_ms = 0;
  bool review = false;
  bool gap = false;
  std::string error;

  friend bool operator==(const SubtitleRow&, const SubtitleRow&) = default;
};

}  // namespace corvana::session
