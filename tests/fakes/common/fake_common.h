// What the stand-in engines (whisper-server, sherpa-onnx) share: their knob lines, the counters and
// records they keep in a record folder, and the "foreign" start where another program answers on
// the port. Used by one thread at start-up and then by connection threads; the record folder is set
// once at start-up, before any connection thread exists.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace corvana::fakes {

// The knob lines of a knob file, in file order: "key=value" split at the first '='; a line without
// one is skipped, and a carriage return ending a line is no part of it.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> read_knob_lines(std::istream& in);

// Where the counters and records go. Empty (the default): nothing is recorded and every counter reads 0.
void set_record_dir(std::string dir);

// Adds one to the number in the file at `path` (created at 0), under a lock that other processes
// respect, and returns the new value; 0 when the file cannot be had.
long add_one(const std::string& path);

// Returns the counter's value before incrementing it; counters live in the record folder and are
// shared by every process started with the same knobs.
long next_count(const std::string& name);

// Writes `bytes` to the file `name` in the record folder.
void write_file(const std::string& name, const std::string& bytes);

// Counts this start and records its arguments, one a line, as start.K.args. Returns K.
long record_start(const std::vector<std::string>& args);

// Item i of a comma-separated list, or `fallback` when the list is shorter.
[[nodiscard]] std::string item_at(const std::string& list, long i, const std::string& fallback);

[[noreturn]] void sleep_forever();

// This process's id, and its process group's (Windows has none: the process's own id).
[[nodiscard]] long process_id();
[[nodiscard]] long process_group_id();

// The descriptors open in this process (Linux; empty on Windows, whose children inherit only the
// handles they are given).
[[nodiscard]] std::vector<int> open_descriptors();

// Another program answers on the port: `serve` runs in another process that is ended with this one,
// while this process never listens and sleeps forever. Linux: a forked process in a group of its own.
// Windows: this program started again for the same start (record_start then hands it the same number
// without counting it), which comes back here and serves.
[[noreturn]] void let_foreign_serve(const std::function<void()>& serve);

}  // namespace corvana::fakes
