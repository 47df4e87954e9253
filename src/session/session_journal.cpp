#include "session/session_journal.h"

#include <string>
#include <system_error>

#include "platform/append_file.h"
#include "platform/file.h"
#include "runtime/console.h"
#include "runtime/text.h"

namespace corvana::session {
namespace {

constexpr size_t kReadBufferBytes = 8192;

}  // namespace

Status append_session_line(const std::filesystem::path& path, const SubtitleRow& row) {
  // A spare line feed in front, sent only when the file ends in a torn line.
  std::string line;
  line.reserve(512);
  line.push_back('\n');
  append_row_json(line, row);
  line.push_back('\n');

  const auto failed = [&path](const std::string& reason) -> Status {
    std::string text = "Journal write failed: " + reason + " (" + rt::path_text(path) + ")";
    console::err("[session] " + text);
    return make_error(std::move(text));
  };

  auto file = platform::AppendFile::open(path);
  if (!file) {
    // The folder was removed while the program runs: make it again rather than lose every row
    // from here on.
    std::error_code ec;
    if (!path.parent_path().empty() && !std::filesystem::exists(path.parent_path(), ec) && !ec &&
        std::filesystem::create_directories(path.parent_path(), ec)) {
      file = platform::AppendFile::open(path);
    }
    if (!file) return failed(file.error().text);
  }

  std::string_view out(line);
  if (file->last_byte().value_or('\n') == '\n') out.remove_prefix(1);
  // One write: with O_APPEND the whole line lands at the end in one piece.
  if (auto written = file->append(out); !written) return failed(written.error().text);
  if (auto closed = file->close(); !closed) return failed(closed.error().text);
  return {};
}

bool read_journal_lines(const std::filesystem::path& path, const std::function<void(std::string_view)>& on_line) {
  auto file = platform::File::open_read(path);
  if (!file) return false;

  const auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  };

  char buffer[kReadBufferBytes];
  std::string pending;  // the start of a line that runs past the end of the buffer
  for (;;) {
    const auto n = file->read(buffer);
    if (!n) return true;  // a read error ends the reading; the partial line is dropped
    if (*n == 0) break;
    std::string_view chunk(buffer, *n);
    size_t start = 0;
    for (size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
      if (pending.empty()) {
        emit(chunk.substr(start, lf - start));
      } else {
        pending.append(chunk.substr(start, lf - start));
        emit(pending);
        pending.clear();
      }
      start = lf + 1;
    }
    pending.append(chunk.substr(start));
  }
  if (!pending.empty()) emit(pending);
  return true;
}

}  // namespace corvana::session
