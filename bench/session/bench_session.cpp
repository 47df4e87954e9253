// Figures for the session store: restoring a long journal, appending one row, exporting a long session.
// Prints one line per figure with its median and the goal it is held against.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// CPU time of this process (user and system), in milliseconds: on a busy machine it shows the work
// done apart from the time spent waiting for a processor.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Resident memory of this process, in MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

using Figures = std::array<double, 4>;

// Runs `fn` in a child process and hands back its figures; nullopt when the child failed.
template <class Fn>
std::optional<Figures> in_child(Fn fn) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    const Figures figures = fn();
    (void)!::write(fds[1], figures.data(), sizeof figures);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures figures{};
  const bool got = ::read(fds[0], figures.data(), sizeof figures) == static_cast<ssize_t>(sizeof figures);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  if (!got) return std::nullopt;
  return figures;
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
  // taking fresh memory for the rows. Beside it, the cost of merely touching that much fresh memory on
  // this machine, which page faults make very different from one machine to another.
  std::vector<double> restore, restore_cpu, fresh_memory;
  double grown_mb = 0;
  size_t restored = 0;
  for (int i = 0; i < 5; ++i) {
    const auto figures = in_child([&home] {
      const double rss0 = resident_mb();
      const auto t0 = Clock::now();
      const double cpu0 = cpu_ms();
      auto store = corvana::session::load_session(home);
      return Figures{ms_since(t0), cpu_ms() - cpu0, static_cast<double>(store.rows.size()), resident_mb() - rss0};
    });
    if (!figures) return 1;
    restore.push_back((*figures)[0]);
    restore_cpu.push_back((*figures)[1]);
    restored = static_cast<size_t>((*figures)[2]);
    grown_mb = (*figures)[3];
    const auto touched = in_child([grown_mb] {
      const size_t bytes = static_cast<size_t>(grown_mb * 1e6);
      const auto t0 = Clock::now();
      auto* p = static_cast<volatile char*>(std::malloc(bytes));
      for (size_t at = 0; at < bytes; at += 4096) p[at] = 1;
      const double ms = ms_since(t0);
      std::free(const_cast<char*>(p));
      return Figures{ms, 0, 0, 0};
    });
    if (!touched) return 1;
    fresh_memory.push_back((*touched)[0]);
  }
  std::printf(
      "restore %zu-row journal (%.1f MB), fresh process each time: median %.1f ms, CPU time %.1f ms "
      "(goal <= 1000 ms); it takes %.0f MB of fresh memory, and touching that much alone takes %.1f ms here\n",
      restored, static_cast<double>(fs::file_size(journal)) / 1e6, median(restore), median(restore_cpu), grown_mb,
      median(fresh_memory));

  // Append: one journal line per stored version, open-write-close each time.
  fs::remove(journal);
  std::vector<double> append;
  append.reserve(10'000);
  for (uint64_t s = 1; s <= 10'000; ++s) {
    const auto row = sample_row(s);
    const auto t0 = Clock::now();
    (void)corvana::session::append_session_line(journal, row);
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
