#include "assets/installers.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "assets/byte_source.h"
#include "assets/dir_writer.h"
#include "assets/tar_reader.h"
#include "assets/temp_file_guard.h"
#include "assets/zip_reader.h"
#include "platform/file.h"
#include "runtime/text.h"

namespace corvana::assets {
namespace {

namespace fs = std::filesystem;

Result<fs::path> ok_path(fs::path p) { return Result<fs::path>(boost::system::in_place_value, std::move(p)); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path without_trailing_separator(fs::path p) {
  if (p.has_filename() || !p.has_parent_path()) return p;
  return p.parent_path();
}

// A link target that names a file in the link's own folder.
bool plain_file_name(std::string_view target) {
  return !target.empty() && target != "." && target != ".." &&
         target.find_first_of("/\\:") == std::string_view::npos && target.find('\0') == std::string_view::npos;
}

unsigned file_mode(uint32_t archive_mode) { return (archive_mode & 0111) != 0 ? 0755 : 0644; }

// Links installed as copies once every file of the archive is written; a link may name a file
// that comes later in the archive, or another such link.
struct PendingLink {
  std::vector<std::string> folder;  // below the stage folder
  std::string name;
  std::string target;
  unsigned mode;
};

[[nodiscard]] bool resolve_links(const DirWriter& root, std::vector<PendingLink> links) {
  while (!links.empty()) {
    bool progress = false;
    for (auto it = links.begin(); it != links.end();) {
      const bool target_pending = std::any_of(links.begin(), links.end(), [&](const PendingLink& o) {
        return o.folder == it->folder && o.name == it->target;
      });
      if (target_pending) {
        ++it;
        continue;
      }
      auto dir = root.make_dirs(it->folder);
      if (!dir || !dir->copy_file(it->target, it->name, it->mode)) return false;
      it = links.erase(it);
      progress = true;
    }
    if (!progress) return false;  // a cycle
  }
  return true;
}

// Removes `stage` and everything in it (ignoring failures), then creates it afresh and opens it.
Result<DirWriter> fresh_stage(const fs::path& stage) {
  std::error_code ec;
  fs::remove_all(stage, ec);
  fs::create_directories(stage, ec);
  if (ec) return make_error(ec.message());
  return DirWriter::open(stage);
}

// Lets go of the opened stage folder before it is moved or removed: Windows refuses either while the
// folder is held open.
void close_stage(DirWriter& root) { DirWriter closed = std::move(root); }

// ---------------------------------------------------------------------------------------------
// The whole-archive unpacker.

constexpr const char* kUnsafeSpecial = "unsafe symlink or special entry in archive";

Status copy_tar_content(TarReader& tar, OutputFile& out) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto n = tar.read(buffer);
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto s = out.write_all({buffer.data(), *n}); !s) return s;
  }
  return out.close();
}

// Moves every top-level entry of `stage` into `dest_dir`, replacing what is there; the entry
// holding the marker goes last, so the marker appears only once everything else is in place.
Status activate_tree(const fs::path& stage, const fs::path& dest_dir, const std::string& marker_top) {
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
  if (ec) return make_error(ec.message());
  std::stable_partition(names.begin(), names.end(), [&](const fs::path& n) { return rt::path_text(n) != marker_top; });
  for (const fs::path& name : names) {
    std::error_code ignored;
    fs::remove_all(dest_dir / name, ignored);
    if (auto moved = platform::rename_path(stage / name, dest_dir / name); !moved) return make_error(moved.error().message());
  }
  fs::remove(stage, ec);
  return {};
}

}  // namespace

Result<fs::path> extract_tar_bz2(const fs::path& archive, const fs::path& dest_dir_in, std::string_view marker) {
  const fs::path dest_dir = without_trailing_separator(dest_dir_in);
  const fs::path marker_path = dest_dir / fs::path(std::string(marker));
  if (exists_no_follow(marker_path)) return ok_path(marker_path);

  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec) return make_error("mkdir tar dst: " + ec.message());
  auto source = open_compressed(archive, Compression::bzip2);
  if (!source) return make_error("open tar.bz2: " + source.error().text);

  // Unpacked into a stage folder and moved into place only when complete: an interrupted unpack
  // must not leave the marker over a half-written engine.
  const fs::path stage = with_extension(dest_dir, "stage");
  auto root = fresh_stage(stage);
  if (!root) return make_error("mkdir tar dst: " + root.error().text);

  TarReader tar(**source);
  std::vector<PendingLink> links;
  for (;;) {
    auto next = tar.next();
    if (!next) return make_error("tar entry: " + next.error().text);
    if (!*next) break;
    TarEntry& e = **next;
    if (e.type != '0' && e.type != '5' && e.type != '2') return make_error(kUnsafeSpecial);
    if (e.path.find('\0') != std::string::npos) return make_error("tar path: path holds a zero byte");
    auto parts = safe_components(e.path);
    if (!parts) return make_error("unsafe tar path");

    if (e.type == '2') {
      if (parts->empty() || !plain_file_name(e.link)) return make_error(kUnsafeSpecial);
      std::string name = parts->back();
      parts->pop_back();
      links.push_back({std::move(*parts), std::move(name), e.link, 0755});
      continue;
    }
    if (e.type == '5') {
      if (auto d = root->make_dirs(*parts); !d) return make_error("unpack " + e.path + ": " + d.error().text);
      continue;
    }
    if (parts->empty()) return make_error("unpack " + e.path + ": entry has no file name");
    const std::string name = parts->back();
    parts->pop_back();
    auto dir = root->make_dirs(*parts);
    if (!dir) return make_error("unpack " + e.path + ": " + dir.error().text);
    auto out = dir->create_file(name, file_mode(e.mode));
    if (!out) return make_error("unpack " + e.path + ": " + out.error().text);
    if (auto s = copy_tar_content(tar, *out); !s) return make_error("unpack " + e.path + ": " + s.error().text);
  }
  if (!resolve_links(*root, std::move(links))) return make_error(kUnsafeSpecial);
  close_stage(*root);

  const std::string marker_text(marker);
  if (!exists_no_follow(stage / fs::path(marker_text))) return make_error("expected " + marker_text + " after extraction");
  auto marker_parts = safe_components(marker_text);
  const std::string marker_top = marker_parts && !marker_parts->empty() ? marker_parts->front() : marker_text;
  if (auto s = activate_tree(stage, dest_dir, marker_top); !s) return make_error("activate runtime dir: " + s.error().text);
  if (!exists_no_follow(marker_path)) return make_error("expected " + marker_text + " after extraction");
  return ok_path(marker_path);
}

namespace {

// ---------------------------------------------------------------------------------------------
// The selective installers: the server program and its libraries, flattened into one folder.

struct Item {
  std::string folder;  // parent part of the normalised name ("" at the top level)
  std::string name;    // file name; empty when the entry has none
  bool directory = false;
  char kind = 'f';     // 'f' file, 'l' symbolic link, 's' anything else
  std::string link;
  const ZipEntry* zip = nullptr;
};

// Splits a normalised name (forward slashes) into its parent part and its file name. Empty and
// "." components are dropped; a name whose last component is ".." has no file name.
void split_name(const std::string& normalised, Item& item) {
  std::vector<std::string_view> parts;
  std::string_view rest = normalised;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  if (parts.empty() || parts.back() == "..") return;
  item.name = std::string(parts.back());
  parts.pop_back();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) item.folder += '/';
    item.folder += parts[i];
  }
}

// One pass over an archive's entries.
class Walk {
 public:
  virtual ~Walk() = default;
  // The next entry, nullopt at the end; the error is the archive reader's text.
  virtual Result<std::optional<Item>> next() = 0;
  // Writes the current entry's content; the error is the reader's or the operating system's text.
  virtual Status write(const Item& item, OutputFile& out) = 0;
};

class ZipWalk final : public Walk {
 public:
  explicit ZipWalk(ZipReader zip) : zip_(std::move(zip)) {}

  Result<std::optional<Item>> next() override {
    using Out = Result<std::optional<Item>>;
    if (index_ >= zip_.entries().size()) return Out(boost::system::in_place_value, std::nullopt);
    const ZipEntry& e = zip_.entries()[index_++];
    auto at = zip_.locate(e);
    if (!at) return at.error();
    data_offset_ = *at;
    Item item;
    item.zip = &e;
    item.directory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    std::string normalised = e.name;
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    split_name(normalised, item);
    return Out(boost::system::in_place_value, std::move(item));
  }

  Status write(const Item& item, OutputFile& out) override {
    if (auto s = zip_.extract(*item.zip, data_offset_, [&](std::span<const char> b) { return out.write_all(b); }); !s) {
      return s;
    }
    return out.close();
  }

 private:
  ZipReader zip_;
  size_t index_ = 0;
  uint64_t data_offset_ = 0;
};

class TarWalk final : public Walk {
 public:
  explicit TarWalk(std::unique_ptr<ByteSource> source) : source_(std::move(source)), tar_(*source_) {}

  Result<std::optional<Item>> next() override {
    using Out = Result<std::optional<Item>>;
    auto e = tar_.next();
    if (!e) return e.error();
    if (!*e) return Out(boost::system::in_place_value, std::nullopt);
    Item item;
    item.directory = (*e)->type == '5';
    item.kind = (*e)->type == '0' ? 'f' : ((*e)->type == '2' ? 'l' : 's');
    item.link = (*e)->link;
    std::string normalised = (*e)->path;
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    if (!normalised.empty() && normalised.back() == '/' && item.kind == 'f') item.directory = true;
    split_name(normalised, item);
    return Out(boost::system::in_place_value, std::move(item));
  }

  Status write(const Item&, OutputFile& out) override { return copy_tar_content(tar_, out); }

 private:
  std::unique_ptr<ByteSource> source_;
  TarReader tar_;
};

enum class Libraries { dll, shared_object };

bool is_library(const std::string& lower_name, Libraries kind) {
  if (kind == Libraries::dll) return lower_name.ends_with(".dll");
  // libx.so, or a versioned libx.so.1 / libx.so.1.2.3
  for (size_t pos = lower_name.find(".so"); pos != std::string::npos; pos = lower_name.find(".so", pos + 1)) {
    const std::string_view rest = std::string_view(lower_name).substr(pos + 3);
    if (rest.empty()) return pos > 0;
    if (rest.front() == '.' && rest.size() > 1 &&
        rest.substr(1).find_first_not_of("0123456789.") == std::string_view::npos) {
      return pos > 0;
    }
  }
  return false;
}

struct InstallerSpec {
  std::string program;     // lower-case file name of the server program
  Libraries libraries;
  // Windows names are compared ignoring case; Linux names exactly, as the file system does.
  bool ignore_case;
  std::function<Result<std::unique_ptr<Walk>>(const fs::path&, bool& open_failed)> open;
  std::string open_text;   // "open zip: " ...
  std::string read_text;   // "read zip: " (reading the directory)
  std::string entry_text;  // "zip entry: "
  std::string missing_text;
  std::string stage_text;  // "mkdir stage: "
  std::string unsafe_text;
  std::string activate_text;
};

std::string comparable(const InstallerSpec& spec, const std::string& name) {
  return spec.ignore_case ? lower_ascii(name) : name;
}

Result<std::unique_ptr<Walk>> open_walk(const InstallerSpec& spec, const fs::path& archive) {
  bool open_failed = true;
  auto walk = spec.open(archive, open_failed);
  if (!walk) return make_error((open_failed ? spec.open_text : spec.read_text) + walk.error().text);
  return walk;
}

Result<std::unique_ptr<Walk>> open_zip(const fs::path& archive, bool& open_failed) {
  auto zip = ZipReader::open(archive);
  if (!zip) return zip.error();
  open_failed = false;
  if (auto s = zip->read_directory(); !s) return s.error();
  return Result<std::unique_ptr<Walk>>(boost::system::in_place_value, std::make_unique<ZipWalk>(std::move(*zip)));
}

Result<std::unique_ptr<Walk>> open_tar_gz(const fs::path& archive, bool& open_failed) {
  auto source = open_compressed(archive, Compression::gzip);
  if (!source) return source.error();
  open_failed = false;
  return Result<std::unique_ptr<Walk>>(boost::system::in_place_value, std::make_unique<TarWalk>(std::move(*source)));
}

// Writes one taken entry into the flat stage folder, or notes it as a link to copy at the end.
Status take(const InstallerSpec& spec, Walk& walk, const Item& item, const DirWriter& stage,
            std::vector<PendingLink>& links) {
  const bool is_program = comparable(spec, item.name) == spec.program;
  const unsigned mode = is_program ? 0755 : 0644;
  if (item.kind == 'l') {
    if (!plain_file_name(item.link)) return make_error(spec.unsafe_text);
    links.push_back({{}, item.name, item.link, mode});
    return {};
  }
  if (item.kind != 'f') return make_error(spec.unsafe_text);
  auto out = stage.create_file(item.name, mode);
  if (!out) return make_error("create " + item.name + ": " + out.error().text);
  if (auto s = walk.write(item, *out); !s) return make_error("extract " + item.name + ": " + s.error().text);
  return {};
}

Status activate_dir(const fs::path& stage, const fs::path& dest_dir, const std::string& text) {
  std::error_code ec;
  fs::remove_all(dest_dir, ec);
  // Freshly written programs and libraries may be held open by a virus scanner for a moment.
  if (auto moved = platform::rename_path(stage, dest_dir); !moved) return make_error(text + moved.error().message());
  return {};
}

// The server program's own folder: its program and the libraries beside it, nothing else.
Result<fs::path> install_program_folder(const InstallerSpec& spec, const fs::path& archive, const fs::path& dest_in) {
  const fs::path dest_dir = without_trailing_separator(dest_in);
  const fs::path program_path = dest_dir / spec.program;
  if (regular_file_at(program_path)) return ok_path(program_path);

  std::optional<std::string> program_folder;
  {
    auto walk = open_walk(spec, archive);
    if (!walk) return walk.error();
    for (;;) {
      auto item = (*walk)->next();
      if (!item) return make_error(spec.entry_text + item.error().text);
      if (!*item) break;
      // The exact file name, as in the pass below: a longer name that merely ends like the
      // program's must not be taken for it.
      if (!(*item)->directory && comparable(spec, (*item)->name) == spec.program) {
        program_folder = (*item)->folder;
        break;
      }
    }
  }
  if (!program_folder) return make_error(spec.missing_text);

  const fs::path stage = with_extension(dest_dir, "stage");
  auto root = fresh_stage(stage);
  if (!root) return make_error(spec.stage_text + root.error().text);
  auto walk = open_walk(spec, archive);
  if (!walk) return walk.error();
  std::vector<PendingLink> links;
  for (;;) {
    auto item = (*walk)->next();
    if (!item) return make_error(spec.entry_text + item.error().text);
    if (!*item) break;
    const Item& it = **item;
    if (it.directory || it.name.empty() || it.folder != *program_folder) continue;
    if (comparable(spec, it.name) != spec.program && !is_library(lower_ascii(it.name), spec.libraries)) continue;
    if (it.name.find("..") != std::string::npos) return make_error(spec.unsafe_text);
    if (auto s = take(spec, **walk, it, *root, links); !s) return s.error();
  }
  if (!resolve_links(*root, std::move(links))) return make_error(spec.unsafe_text);
  close_stage(*root);
  if (auto s = activate_dir(stage, dest_dir, spec.activate_text); !s) return s.error();
  return ok_path(program_path);
}

// The server program and every library of the archive, from whatever folder, in one folder.
Result<fs::path> install_everywhere(const InstallerSpec& spec, const fs::path& archive, const fs::path& dest_in) {
  const fs::path dest_dir = without_trailing_separator(dest_in);
  const fs::path program_path = dest_dir / spec.program;
  if (regular_file_at(program_path)) return ok_path(program_path);

  auto walk = open_walk(spec, archive);
  if (!walk) return walk.error();
  const fs::path stage = with_extension(dest_dir, "stage");
  auto root = fresh_stage(stage);
  if (!root) return make_error(spec.stage_text + root.error().text);

  bool found = false;
  std::vector<PendingLink> links;
  for (;;) {
    auto item = (*walk)->next();
    if (!item) return make_error(spec.entry_text + item.error().text);
    if (!*item) break;
    const Item& it = **item;
    if (it.directory || it.name.empty()) continue;
    if (it.name.find("..") != std::string::npos) return make_error(spec.unsafe_text);
    const bool is_program = comparable(spec, it.name) == spec.program;
    if (!is_program && !is_library(lower_ascii(it.name), spec.libraries)) continue;
    // A later entry of the same name replaces an earlier one, link or file alike.
    std::erase_if(links, [&](const PendingLink& l) { return l.name == it.name; });
    if (auto s = take(spec, **walk, it, *root, links); !s) return s.error();
    found = found || is_program;
  }
  if (!found) {
    close_stage(*root);
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    return make_error(spec.missing_text);
  }
  if (!resolve_links(*root, std::move(links))) return make_error(spec.unsafe_text);
  close_stage(*root);
  if (auto s = activate_dir(stage, dest_dir, spec.activate_text); !s) return s.error();
  return ok_path(program_path);
}

const InstallerSpec& whisper_zip() {
  static const InstallerSpec s{"whisper-server.exe", Libraries::dll, true, open_zip, "open zip: ", "read zip: ",
                               "zip entry: ", "whisper-server.exe not found in archive", "mkdir stage: ",
                               "unsafe zip entry", "activate runtime dir: "};
  return s;
}
const InstallerSpec& llama_zip() {
  static const InstallerSpec s{"llama-server.exe", Libraries::dll, true, open_zip, "open llama zip: ", "read llama zip: ",
                               "llama zip entry: ", "llama-server.exe missing in archive", "mkdir llama stage: ",
                               "unsafe llama zip entry", "activate llama dir: "};
  return s;
}
const InstallerSpec& whisper_tar_gz() {
  static const InstallerSpec s{"whisper-server", Libraries::shared_object, false, open_tar_gz, "open tar.gz: ", "read tar.gz: ",
                               "tar entry: ", "whisper-server not found in archive", "mkdir stage: ",
                               "unsafe tar entry", "activate runtime dir: "};
  return s;
}
const InstallerSpec& llama_tar_gz() {
  static const InstallerSpec s{"llama-server", Libraries::shared_object, false, open_tar_gz, "open llama tar.gz: ",
                               "read llama tar.gz: ", "llama tar entry: ", "llama-server missing in archive",
                               "mkdir llama stage: ", "unsafe llama tar entry", "activate llama dir: "};
  return s;
}

bool is_zip(const fs::path& archive) { return lower_ascii(rt::path_text(archive.filename())).ends_with(".zip"); }

}  // namespace

Result<fs::path> install_whisper_zip(const fs::path& archive, const fs::path& dest_dir) {
  return install_program_folder(whisper_zip(), archive, dest_dir);
}
Result<fs::path> install_llama_zip(const fs::path& archive, const fs::path& dest_dir) {
  return install_everywhere(llama_zip(), archive, dest_dir);
}
Result<fs::path> install_whisper_tar_gz(const fs::path& archive, const fs::path& dest_dir) {
  return install_program_folder(whisper_tar_gz(), archive, dest_dir);
}
Result<fs::path> install_llama_tar_gz(const fs::path& archive, const fs::path& dest_dir) {
  return install_everywhere(llama_tar_gz(), archive, dest_dir);
}
Result<fs::path> install_whisper_runtime(const fs::path& archive, const fs::path& dest_dir) {
  return is_zip(archive) ? install_whisper_zip(archive, dest_dir) : install_whisper_tar_gz(archive, dest_dir);
}
Result<fs::path> install_llama_runtime(const fs::path& archive, const fs::path& dest_dir) {
  return is_zip(archive) ? install_llama_zip(archive, dest_dir) : install_llama_tar_gz(archive, dest_dir);
}

}  // namespace corvana::assets
