// The running session in memory: rows in (start_ms, seq) order with an index by seq, the set of rows that
// were ever finished, and the next seq. Held in AppState behind an async mutex; not thread-safe on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "session/subtitle_row.h"

namespace corvana::session {

struct SessionStore {
  std::filesystem::path path;                    // the journal, current_session.jsonl
  std::vector<SubtitleRow> rows;                 // ascending (start_ms, seq)
  std::unordered_map<uint64_t, size_t> index;    // seq -> position in rows
  std::unordered_set<uint64_t> done;             // seqs whose status was ever "done"
  uint64_t next_seq = 1;
};

}  // namespace corvana::session
