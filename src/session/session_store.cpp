#include "session/session_store.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <tuple>

#include "runtime/text.h"
#include "session/session_journal.h"

namespace corvana::session {
namespace {

constexpr std::string_view kDone = "done";
constexpr uintmax_t kReserveRowsAtMost = 1 << 20;

bool row_before(const SubtitleRow& a, const SubtitleRow& b) {
  return std::tie(a.start_ms, a.seq) < std::tie(b.start_ms, b.seq);
}

void reindex(SessionStore& store, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) store.index[store.rows[i].seq] = i;
}

// Moves the row at `p`, whose start_ms has just changed, to its sorted place. The other rows stay sorted
// among themselves, so only the positions between the old and the new place change.
void move_to_sorted_place(SessionStore& store, size_t p) {
  auto& rows = store.rows;
  const auto at = rows.begin() + static_cast<std::ptrdiff_t>(p);
  if (p > 0 && row_before(*at, rows[p - 1])) {
    const auto q = std::upper_bound(rows.begin(), at, *at, row_before);
    std::rotate(q, at, at + 1);
    reindex(store, static_cast<size_t>(q - rows.begin()), p + 1);
  } else if (p + 1 < rows.size() && row_before(rows[p + 1], *at)) {
    const auto q = std::lower_bound(at + 1, rows.end(), *at, row_before);
    std::rotate(at, at + 1, q);
    reindex(store, p, static_cast<size_t>(q - rows.begin()));
  }
}

// Puts the rows in (start_ms, seq) order. Rows are large, so only their keys are sorted and the rows are
// then moved along the cycles of the permutation, without a second vector; a journal written in time
// order is already sorted and skips all that.
void sort_rows(std::vector<SubtitleRow>& rows) {
  if (std::is_sorted(rows.begin(), rows.end(), row_before)) return;
  struct Key {
    uint64_t start_ms;
    uint64_t seq;
    size_t from;
  };
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.push_back({rows[i].start_ms, rows[i].seq, i});
  // seq is distinct, so no two keys are equal and a plain sort is as good as a stable one.
  std::sort(keys.begin(), keys.end(),
            [](const Key& a, const Key& b) { return std::tie(a.start_ms, a.seq) < std::tie(b.start_ms, b.seq); });
  // Position i takes the row now at keys[i].from; follow each cycle once.
  constexpr size_t kPlaced = std::numeric_limits<size_t>::max();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].from == kPlaced || keys[i].from == i) continue;
    SubtitleRow held = std::move(rows[i]);
    size_t at = i;
    while (keys[at].from != i) {
      const size_t from = keys[at].from;
      rows[at] = std::move(rows[from]);
      keys[at].from = kPlaced;
      at = from;
    }
    rows[at] = std::move(held);
    keys[at].from = kPlaced;
  }
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& home_dir) {
  return home_dir / "sessions" / "current_session.jsonl";
}

SessionStore load_session(const std::filesystem::path& home_dir) {
  SessionStore store;
  std::error_code ec;
  std::filesystem::create_directories(home_dir / "sessions", ec);  // a failure shows up as a missing journal
  store.path = journal_path(home_dir);

  // Room for the rows up front: growing the vector row by row would move every row several times and
  // leave the old copies behind. A line of the record form is at least 190 bytes; what is reserved but
  // not used is address space only.
  std::error_code size_ec;
  if (const auto bytes = std::filesystem::file_size(store.path, size_ec); !size_ec) {
    store.rows.reserve(static_cast<size_t>(std::min<uintmax_t>(bytes / 192, kReserveRowsAtMost)));
  }
  read_journal_lines(store.path, [&store](std::string_view line) {
    // Any unreadable line is skipped, whatever the reason: one damaged line must not hide the rows written
    // after it, at this start or any later one.
    if (!rt::is_valid_utf8(line)) return;
    auto parsed = subtitle_row_from_line(line);
    if (!parsed) return;
    SubtitleRow& row = *parsed;
    // The reader refuses seq >= 2^63, so seq + 1 cannot wrap; it may reach kSeqLimit, where draw_seq
    // then has nothing left to hand out.
    store.next_seq = std::max(store.next_seq, row.seq + 1);
    if (row.status == kDone) store.done.insert(row.seq);
    if (auto it = store.index.find(row.seq); it != store.index.end()) {
      store.rows[it->second] = std::move(row);
    } else {
      store.index.emplace(row.seq, store.rows.size());
      store.rows.push_back(std::move(row));
    }
  });

  sort_rows(store.rows);
  store.index.clear();
  store.index.reserve(store.rows.size());
  reindex(store, 0, store.rows.size());
  return store;
}

std::optional<uint64_t> draw_seq(SessionStore& store) {
  uint64_t v = store.next_seq;
  while (v < kSeqLimit && store.index.contains(v)) ++v;
  if (v >= kSeqLimit) {
    store.next_seq = kSeqLimit;
    return std::nullopt;
  }
  store.next_seq = v + 1;
  return v;
}

namespace {

UpsertResult journalled(const SessionStore& store, const SubtitleRow& row) {
  UpsertResult r{true, std::nullopt};
  if (auto s = append_session_line(store.path, row); !s) r.journal_error = std::move(s.error().text);
  return r;
}

}  // namespace

UpsertResult upsert_row(SessionStore& store, SubtitleRow row, bool force) {
  if (!force && store.done.contains(row.seq)) return {};
  if (row.status == kDone) store.done.insert(row.seq);

  if (auto it = store.index.find(row.seq); it != store.index.end()) {
    const size_t p = it->second;
    const uint64_t seq = row.seq;
    const bool moved = store.rows[p].start_ms != row.start_ms;
    store.rows[p] = std::move(row);
    if (moved) move_to_sorted_place(store, p);
    return journalled(store, store.rows[store.index.at(seq)]);
  }

  auto& rows = store.rows;
  if (rows.empty() || !row_before(row, rows.back())) {
    store.index[row.seq] = rows.size();
    rows.push_back(std::move(row));
    return journalled(store, rows.back());
  }
  // Out of time order (a source that finished later, a row posted by the page): insert at its place and
  // shift the positions of the rows after it.
  const auto q = std::upper_bound(rows.begin(), rows.end(), row, row_before);
  const auto pos = static_cast<size_t>(q - rows.begin());
  rows.insert(q, std::move(row));
  reindex(store, pos, rows.size());
  return journalled(store, rows[pos]);
}

bool is_untranslated_version(const SessionStore& store, const SubtitleRow& row) {
  const SubtitleRow* stored = peek_row(store, row.seq);
  return stored && stored->status != kDone && stored->raw == row.raw && stored->start_ms == row.start_ms;
}

std::optional<SubtitleRow> complete_translation(SessionStore& store, SubtitleRow row) {
  if (!is_untranslated_version(store, row)) return std::nullopt;
  SubtitleRow& stored = store.rows[store.index.at(row.seq)];
  row.status = std::string(kDone);
  store.done.insert(row.seq);
  stored = row;
  // A journal failure is printed by the append; the translated row is in use for this run all the same.
  (void)append_session_line(store.path, stored);
  return row;
}

void reset_session_store(SessionStore& store) {
  store.rows.clear();
  store.index.clear();
  store.done.clear();
  store.next_seq = 1;
  std::error_code ec;
  std::filesystem::remove(store.path, ec);  // a missing file, or one that cannot go, is left as it is
}

const SubtitleRow* peek_row(const SessionStore& store, uint64_t seq) {
  const auto it = store.index.find(seq);
  if (it == store.index.end() || it->second >= store.rows.size()) return nullptr;
  return &store.rows[it->second];
}

std::optional<SubtitleRow> find_row(const SessionStore& store, uint64_t seq) {
  if (const SubtitleRow* row = peek_row(store, seq)) return *row;
  return std::nullopt;
}

std::vector<SubtitleRow> snapshot_rows(const SessionStore& store) { return store.rows; }

uint64_t last_end_ms(const SessionStore& store) {
  uint64_t top = 0;
  for (const auto& row : store.rows) top = std::max(top, row.end_ms);
  return top;
}

}  // namespace corvana::session
