/*
 * Installs a launcher entry for a program in the user's desktop and applications folders. The
 * folders come from the environment, with user-dirs.dirs and fixed names under the home folder as
 * fallbacks. The entry text is built and checked in full before any file is touched, and the same
 * text then goes to both folders, each copy put in place by a rename.
 */
#include "platform/desktop_shortcut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/app_paths.h"
#include "platform/os_error.h"
#include "platform/whole_file.h"
#include "runtime/random.h"
#include "runtime/text.h"

namespace corvana::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kFileName = "Corvana.desktop";
constexpr std::string_view kUnusablePath = "Đường dẫn exe có ký tự không dùng được trong lối tắt";

std::optional<fs::path> absolute_env_path(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return fs::path(*v);
}

// XDG_DESKTOP_DIR from user-dirs.dirs: a line XDG_DESKTOP_DIR="$HOME/..." or XDG_DESKTOP_DIR="/...".
std::optional<fs::path> desktop_from_user_dirs(const fs::path& config_home, const std::string& home) {
  // An unreadable file counts as empty, so the result is nullopt and the caller falls back to
  // "Desktop" under home.
  std::istringstream in(read_whole_file(config_home / "user-dirs.dirs").value_or(""));
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    if (line.rfind(kKey, 0) != 0) continue;
    std::string_view v = std::string_view(line).substr(kKey.size());
    // The size test keeps a lone quote from serving as both the opening and the closing one.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    std::string value;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it taken literally, so \" yields a plain
      // quote.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      value.push_back(v[i]);
    }
    if (value == "$HOME") {
      found = fs::path(home);
    } else if (value.rfind("$HOME/", 0) == 0) {
      // Skips all six characters of "$HOME/": an operand that kept its slash would be absolute and
      // replace `home` instead of extending it. "$HOME/Bureau" with /home/u gives /home/u/Bureau.
      found = fs::path(home) / value.substr(6);
    } else if (!value.empty() && value.front() == '/') {
      found = fs::path(value);
    }
  }
  // The loop does not stop at a match, so the last usable line wins.
  return found;
}

bool has_control_character(std::string_view s) {
  // Unsigned on purpose: the bytes of non-ASCII UTF-8 letters are 0x80 and up, and as negative
  // chars they would pass for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Writes `text` into `dir`/`name` through a fresh temporary file in the same folder.
Status write_replacing(const fs::path& dir, std::string_view name, std::string_view text, mode_t mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(ec.message());
  const fs::path target = dir / std::string(name);
  const fs::path temp = dir / ("." + std::string(name) + "." + rt::random_hex(6) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(os_error(errno));
  // Takes the error by value, so the close and unlink here cannot overwrite the errno being
  // reported.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return make_error(os_error(err));
  };
  size_t done = 0;
  // write may accept only part of the text; `done` marks where the next call resumes.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Sets the mode exactly, which a mode given to open would not, since the umask is applied there.
  // Until now only the owner could open the file.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return make_error(os_error(err));
  }
  // The rename swaps the whole file in at once, so a reader sees the old entry or the complete new
  // one.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return make_error(os_error(err));
  }
  return {};
}

}  // namespace

Result<ShortcutFolders> user_shortcut_folders() {
  auto home = env_text("HOME");
  const bool have_home = home && !home->empty() && home->front() == '/';
  ShortcutFolders out;
  if (auto data = absolute_env_path("XDG_DATA_HOME")) {
    out.applications = *data / "applications";
  } else if (have_home) {
    out.applications = fs::path(*home) / ".local" / "share" / "applications";
  } else {
    return make_error("HOME is not set");
  }
  if (auto desktop = absolute_env_path("XDG_DESKTOP_DIR")) {
    out.desktop = *desktop;
    return out;
  }
  // HOME is needed only from here on: with absolute XDG_DATA_HOME and XDG_DESKTOP_DIR the function
  // succeeds without it.
  if (!have_home) return make_error("HOME is not set");
  fs::path config = absolute_env_path("XDG_CONFIG_HOME").value_or(fs::path(*home) / ".config");
  out.desktop = desktop_from_user_dirs(config, *home).value_or(fs::path(*home) / "Desktop");
  return out;
}

Result<fs::path> running_executable() {
  std::error_code ec;
  // The kernel's own link gives the path whatever argv[0] or the working directory is.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  return Result<fs::path>(boost::system::in_place_value, std::move(exe));
}

std::string desktop_string_value(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // `end` is the index after the last character that is not a space. Only spaces from there on
  // become \s, as they could be lost at the end of a line: "a b " turns into "a b\s".
  size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == ' ' && i >= end) {
      out.append("\\s");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Escapes twice, because a reader undoes the string escapes first and the Exec quoting second. A $
// becomes \$ and then \\$, and one backslash ends up as four. A percent sign is doubled since it
// would otherwise start a field code.
std::string desktop_exec_value(std::string_view program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (c == '%') {
      quoted.append("%%");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return desktop_string_value(quoted);
}

Result<std::string> desktop_entry_text(const fs::path& program) {
  const std::string exe = program.string();
  const std::string dir = program.parent_path().string();
  // Entries are UTF-8 text with one value per line: a path that is neither cannot be written faithfully,
  // and a shortcut to a different path would be worse than none.
  if (!rt::is_valid_utf8(exe) || has_control_character(exe)) return make_error(std::string(kUnusablePath));
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Corvana\n"
      "Comment=Corvana - Phien dich cuoc hop AI\n";
  text += "Exec=" + desktop_exec_value(exe) + "\n";
  // Path is a plain string value, so it gets no quotes and no doubled percent signs. `dir` is a
  // leading part of `exe`, so the check above covers it too.
  text += "Path=" + desktop_string_value(dir) + "\n";
  text += "Terminal=false\n";
  return Result<std::string>(boost::system::in_place_value, std::move(text));
}

Status write_desktop_shortcuts(const fs::path& program, const ShortcutFolders& folders) {
  auto text = desktop_entry_text(program);
  if (!text) return text.error();
  // A failure here leaves the applications folder untouched; a failure in the second write leaves
  // the desktop copy in place.
  if (auto st = write_replacing(folders.desktop, kFileName, *text, 0755); !st) return st;
  return write_replacing(folders.applications, kFileName, *text, 0644);
}

}  // namespace corvana::platform
