#include "platform/dir_writer.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/text.h"
#include "support/test_files.h"

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

Status write_to(const DirWriter& dir, const std::string& name, std::string_view bytes) {
  auto out = dir.create_file(name, 0644);
  if (!out) return out.error();
  if (auto w = out->write_all(bytes); !w) return w;
  return out->close();
}

TEST(DirWriter, MakesNestedFoldersKeepingThoseThereAndWritesFilesInThem) {
  TempDir tmp("corvana-dirw");
  auto root = DirWriter::open(tmp.path());
  ASSERT_TRUE(root.has_value()) << root.error().text;
  write_file(tmp / "pkg" / "kept.txt", "kept");
  const std::vector<std::string> parts = {"pkg", "bin", "thư mục"};
  auto deep = root->make_dirs(parts);
  ASSERT_TRUE(deep.has_value()) << deep.error().text;
  ASSERT_TRUE(write_to(*deep, "server", "program").has_value());
  EXPECT_EQ(read_file(tmp.path() / "pkg" / "bin" / rt::path_from_text("thư mục") / "server"), "program");
  EXPECT_EQ(read_file(tmp / "pkg" / "kept.txt"), "kept");
  // No components: the same folder again.
  auto same = root->make_dirs({});
  ASSERT_TRUE(same.has_value());
  ASSERT_TRUE(write_to(*same, "top.txt", "top").has_value());
  EXPECT_EQ(read_file(tmp / "top.txt"), "top");
}

// A folder as the system takes the names below it literally: on Windows its \\?\ form, in which
// "NUL" or "aux" is a file name and not a device. (Made absolute before a device name is joined on,
// which would turn the whole path into the device.)
fs::path literal_folder(const fs::path& dir) {
#ifdef _WIN32
  return fs::path(L"\\\\?\\" + fs::absolute(dir).native());
#else
  return dir;
#endif
}

// Names that the system would otherwise read as devices are written as the files they name.
TEST(DirWriter, FileNamesAreTakenLiterally) {
  TempDir tmp("corvana-dirw");
  auto root = DirWriter::open(tmp.path());
  ASSERT_TRUE(root.has_value());
  for (const std::string name : {"NUL", "con.txt", "aux", "tệp.dll"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(write_to(*root, name, name).has_value());
    const fs::path written = literal_folder(tmp.path()) / rt::path_from_text(name);
    EXPECT_EQ(read_file(written), name);
    // Removed the same way: the folder's removal at the end would take the name for a device.
    EXPECT_TRUE(fs::remove(written));
  }
}

TEST(DirWriter, CreateEmptiesAndCopyDuplicatesOnlyRegularFiles) {
  TempDir tmp("corvana-dirw");
  auto root = DirWriter::open(tmp.path());
  ASSERT_TRUE(root.has_value());
  write_file(tmp / "lib.so.1", "library bytes");
  write_file(tmp / "old", "a longer old content");
  ASSERT_TRUE(write_to(*root, "old", "new").has_value());
  EXPECT_EQ(read_file(tmp / "old"), "new");

  ASSERT_TRUE(root->copy_file("lib.so.1", "lib.so", 0644).has_value());
  EXPECT_EQ(read_file(tmp / "lib.so"), "library bytes");
  fs::create_directory(tmp / "folder");
  auto copied_folder = root->copy_file("folder", "copy", 0644);
  ASSERT_FALSE(copied_folder.has_value());
  EXPECT_EQ(copied_folder.error().text, "not a regular file");
  EXPECT_FALSE(root->copy_file("missing", "copy", 0644).has_value());
}

// A symbolic link at `link` to `target` (std::filesystem makes none on Windows with this compiler).
std::error_code make_link(const fs::path& target, const fs::path& link, bool folder) {
#ifdef _WIN32
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    return {static_cast<int>(::GetLastError()), std::system_category()};
  }
  // A system may report success and make nothing (Wine 8 does).
  if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return std::make_error_code(std::errc::function_not_supported);
  }
  return {};
#else
  std::error_code ec;
  if (folder) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  return ec;
#endif
}

// A link already standing in the folder is never followed out of it, whether a folder is to be
// made through it, a file written through it, or its target copied.
TEST(DirWriter, LinksAreRefusedNotFollowed) {
  TempDir tmp("corvana-dirw");
  TempDir outside("corvana-outside");
  write_file(outside / "secret", "secret");
  std::error_code ec = make_link(outside.path(), tmp / "dirlink", true);
  if (!ec) ec = make_link(outside / "secret", tmp / "filelink", false);
  if (ec) GTEST_SKIP() << "this system lets no link be made here: " << ec.message();

  auto root = DirWriter::open(tmp.path());
  ASSERT_TRUE(root.has_value());
  const std::vector<std::string> through = {"dirlink", "x"};
  EXPECT_FALSE(root->make_dirs(through).has_value());
  EXPECT_FALSE(fs::exists(outside / "x"));
  EXPECT_FALSE(write_to(*root, "filelink", "overwritten").has_value());
  EXPECT_FALSE(root->copy_file("filelink", "copy", 0644).has_value());
  EXPECT_EQ(read_file(outside / "secret"), "secret");
  EXPECT_FALSE(fs::exists(tmp / "copy"));
}

TEST(DirWriter, OpeningSomethingThatIsNoFolderFails) {
  TempDir tmp("corvana-dirw");
  write_file(tmp / "file", "x");
  EXPECT_FALSE(DirWriter::open(tmp / "file").has_value());
  EXPECT_FALSE(DirWriter::open(tmp / "missing").has_value());
}

}  // namespace
}  // namespace corvana::platform
