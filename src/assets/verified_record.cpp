#include "assets/verified_record.h"

#include <optional>
#include <sstream>
#include <string>

#include "assets/sha256.h"
#include "platform/file_identity.h"
#include "platform/whole_file.h"

namespace corvana::assets {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersion = "corvana-verified-1";

std::string lower_hex(std::string_view hex) {
  std::string out(hex);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Record {
  std::string sha256;
  platform::FileIdentity identity;
};

// One line: the version, the digest and the identity's seven numbers, ended by a line feed. A
// record cut short by a failed write lacks its line feed or a number and is not taken.
std::optional<Record> read_record(const fs::path& path) {
  const std::optional<std::string> text = platform::read_whole_file(path);
  const std::size_t line_end = text ? text->find('\n') : std::string::npos;
  if (line_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(0, line_end));
  std::string version;
  Record r;
  platform::FileIdentity& id = r.identity;
  if (!(fields >> version >> r.sha256 >> id.size >> id.device >> id.inode >> id.mtime_sec >> id.mtime_nsec >>
        id.ctime_sec >> id.ctime_nsec)) {
    return std::nullopt;
  }
  std::string rest;
  if (version != kVersion || fields >> rest) return std::nullopt;
  return r;
}

void write_record(const fs::path& file, std::string_view sha256, const platform::FileIdentity& id) {
  std::ostringstream line;
  line << kVersion << ' ' << lower_hex(sha256) << ' ' << id.size << ' ' << id.device << ' ' << id.inode << ' '
       << id.mtime_sec << ' ' << id.mtime_nsec << ' ' << id.ctime_sec << ' ' << id.ctime_nsec << '\n';
  platform::write_whole_file(verified_record_path(file), line.str());  // a failed write leaves no usable record
}

}  // namespace

fs::path verified_record_path(const fs::path& file) {
  fs::path record = file;
  record += ".verified";
  return record;
}

bool verify_in_place(const fs::path& file, std::string_view expected_sha256) {
  const std::optional<platform::FileIdentity> before = platform::file_identity(file);
  if (!before) return false;
  if (const auto record = read_record(verified_record_path(file));
      record && record->identity == *before && digest_matches(record->sha256, expected_sha256)) {
    return true;
  }
  if (!verify_file_sha256(file, expected_sha256)) return false;
  // Only bytes that were still the file's when the hashing ended may be vouched for.
  if (platform::file_identity(file) == before) write_record(file, expected_sha256, *before);
  return true;
}

void remember_verified(const fs::path& file, std::string_view sha256) {
  if (const auto id = platform::file_identity(file)) write_record(file, sha256, *id);
}

}  // namespace corvana::assets
