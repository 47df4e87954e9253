/*
 * Joins the text and its line feed in one buffer, then writes it under a mutex that both streams
 * share.
 */
#include "runtime/console.h"

#include <mutex>
#include <string>

#include "os/std_streams.h"

namespace corvana::console {
namespace {

std::mutex& line_mutex() {
  // Built on first use, so calls during static initialisation work too.
  static std::mutex m;
  return m;
}

void write_line(os::StdStream stream, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(line_mutex());
  os::write_std_stream(stream, buf);
}

}  // namespace

void out(std::string_view line) { write_line(os::StdStream::out, line); }
void err(std::string_view line) { write_line(os::StdStream::err, line); }

}  // namespace corvana::console
