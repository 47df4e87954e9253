// Figures for the session store: restoring a long journal, appending one row, exporting a long session.
// Prints one line per figure with its median and the goal it is held against.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/export.h"
#include "session/session_journal.h"
#include "session/session_store.h"

namespace {

namespace fs = std::filesystem;
using corvana::session::SubtitleRow;
using Clock = std::chrono::steady_clock;

constexpr size_t kRestoreRows = 100'000;
constexpr size_t kExportRows = 10'000;

SubtitleRow sample_row(uint64_t seq) {
  SubtitleRow r;
  r.seq = seq;
  // The two sides of a conversation overlap: every other row starts before the one stored ahead of it,
  // so the restore has to sort.
  r.start_ms = seq * 2500 + (seq % 2 ? 0 : 3000);
  r.end_ms = r.start_ms + 2100;
  r.source = seq % 3 == 0 ? "Đối tác" : "Mic · N1";
  r.lang = "vi";
  r.raw = "Chúng ta cần hoàn thiện bản vẽ kết cấu tầng hầm trước ngày 15 tháng 8, ngân sách 2,5 tỷ đồng.";
  r.vi = r.raw;
  r.en = "We need to finish the basement structural drawings before August 15, with a budget of 2.5 billion dong.";
  r.target_lang = "en";
  r.translated = r.en;
  r.status = "done";
  r.provider = "Dịch offline (Vulkan-GPU)";
  r.model = "whisper-large-v3-turbo-q5_0";
  r.stt_ms = 840;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "corvana-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = tmpl;
  const fs::path journal = corvana::session::journal_path(home);
  fs::create_directories(journal.parent_path());

  // Restore: a journal of 100,000 lines, one version per row.
  {
    std::ofstream out(journal, std::ios::binary);
    for (uint64_t s = 1; s <= kRestoreRows; ++s) out << corvana::session::row_to_json_line(sample_row(s)) << '\n';
  }
  // Each restore runs in a fresh child process, as at start-up: a warm heap would hide the cost of
  // taking fresh memory for the rows.
  std::vector<double> restore;
  size_t restored = 0;
  for (int i = 0; i < 5; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      const auto t0 = Clock::now();
      auto store = corvana::session::load_session(home);
      const double figures[2] = {ms_since(t0), static_cast<double>(store.rows.size())};
      (void)!::write(fds[1], figures, sizeof figures);
      ::_exit(0);
    }
    ::close(fds[1]);
    double figures[2] = {0, 0};
    const bool got = ::read(fds[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    if (!got) return 1;
    restore.push_back(figures[0]);
    restored = static_cast<size_t>(figures[1]);
  }
  std::printf("restore %zu-row journal (%.1f MB), fresh process each time: median %.1f ms (goal <= 1000 ms)\n",
              restored, static_cast<double>(fs::file_size(journal)) / 1e6, median(restore));

  // Append: one journal line per stored version, open-write-close each time.
  fs::remove(journal);
  std::vector<double> append;
  append.reserve(10'000);
  for (uint64_t s = 1; s <= 10'000; ++s) {
    const auto row = sample_row(s);
    const auto t0 = Clock::now();
    corvana::session::append_session_line(journal, row);
    append.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf("append one row to the journal: median %.1f us, 99th percentile %.1f us (goal <= 50 us median)\n",
              median(append), [&] {
                auto v = append;
                std::sort(v.begin(), v.end());
                return v[v.size() * 99 / 100];
              }());

  // Export: 10,000 rows in each form.
  std::vector<SubtitleRow> rows;
  rows.reserve(kExportRows);
  for (uint64_t s = 1; s <= kExportRows; ++s) rows.push_back(sample_row(s));
  const struct {
    const char* name;
    corvana::session::ExportFormat format;
  } forms[] = {{"txt", corvana::session::ExportFormat::txt},
               {"srt", corvana::session::ExportFormat::srt},
               {"vtt", corvana::session::ExportFormat::vtt},
               {"mom", corvana::session::ExportFormat::mom}};
  for (const auto& f : forms) {
    std::vector<double> times;
    size_t bytes = 0;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      const std::string text = corvana::session::export_transcript(rows, f.format);
      times.push_back(ms_since(t0));
      bytes = text.size();
    }
    std::printf("export %zu rows as %s (%.1f MB): median %.2f ms (goal <= 100 ms)\n", rows.size(), f.name,
                static_cast<double>(bytes) / 1e6, median(times));
  }

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
