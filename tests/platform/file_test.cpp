#include "platform/file.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/whole_file.h"
#include "support/test_files.h"

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

std::string read_all(File& f) {
  std::string out;
  char buffer[7];  // small on purpose: the reads must add up across calls
  for (;;) {
    auto n = f.read(buffer);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

TEST(File, WrittenBytesReadBackWholeAndAtAnyOffset) {
  TempDir dir("corvana-file");
  const std::string bytes = "first line\nzweite Zeile\r\ndòng thứ ba\n";
  {
    auto f = File::create(dir / "f.bin");
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE(f->write_all(bytes).has_value());
    ASSERT_TRUE(f->sync().has_value());
    ASSERT_TRUE(f->close().has_value());
  }
  EXPECT_EQ(read_file(dir / "f.bin"), bytes);  // line ends pass unchanged

  auto f = File::open_read(dir / "f.bin");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->size().value(), bytes.size());
  struct At {
    std::uint64_t offset;
    std::size_t want;
    std::string got;
  };
  const At cases[] = {{0, 5, "first"}, {11, 6, "zweite"}, {bytes.size() - 1, 4, "\n"}, {bytes.size(), 4, ""},
                      {bytes.size() + 100, 4, ""}};
  for (const At& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buffer(c.want, '\0');
    auto n = f->read_at(c.offset, buffer);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(buffer.substr(0, *n), c.got);
  }
  // Reads at an offset leave the position alone.
  EXPECT_EQ(read_all(*f), bytes);
}

TEST(File, CreateEmptiesAFileThatIsThere) {
  TempDir dir("corvana-file");
  write_file(dir / "f.bin", "a much longer old content");
  auto f = File::create(dir / "f.bin");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write_all(std::string_view("new")).has_value());
  ASSERT_TRUE(f->close().has_value());
  EXPECT_EQ(read_file(dir / "f.bin"), "new");
}

TEST(File, MissingFilesAndFoldersFailWithTheSystemsText) {
  TempDir dir("corvana-file");
  auto missing = File::open_read(dir / "missing.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().message().empty());
  EXPECT_FALSE(File::create(dir / "no folder" / "f.bin").has_value());

  // A folder is refused where it is opened (Windows) or where its size is asked (Linux).
  auto folder = File::open_read(dir.path());
  if (folder.has_value()) {
    auto size = folder->size();
    ASSERT_FALSE(size.has_value());
    EXPECT_FALSE(size.error().message().empty());
  }
}

TEST(File, OthersMayDeleteAFileWhileItIsOpenForReading) {
  TempDir dir("corvana-file");
  write_file(dir / "f.bin", "content");
  auto f = File::open_read(dir / "f.bin");
  ASSERT_TRUE(f.has_value());
  std::error_code ec;
  EXPECT_TRUE(fs::remove(dir / "f.bin", ec)) << ec.message();
}

TEST(RenamePath, AFileReplacesAFileAndAFolderMovesWithWhatItHolds) {
  TempDir dir("corvana-file");
  write_file(dir / "new.bin", "new");
  write_file(dir / "old.bin", "old");
  ASSERT_TRUE(rename_path(dir / "new.bin", dir / "old.bin"));
  EXPECT_EQ(read_file(dir / "old.bin"), "new");
  EXPECT_FALSE(fs::exists(dir / "new.bin"));

  fs::create_directories(dir / "engine.stage" / "bin");
  write_file(dir / "engine.stage" / "bin" / "server.exe", "program");
  ASSERT_TRUE(rename_path(dir / "engine.stage", dir / "engine"));
  EXPECT_EQ(read_file(dir / "engine" / "bin" / "server.exe"), "program");
  EXPECT_FALSE(fs::exists(dir / "engine.stage"));

  auto missing = rename_path(dir / "missing", dir / "elsewhere");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message().empty());
}

#ifdef _WIN32
// A virus scanner holds a newly written engine open for a moment; the folder holding it cannot be
// renamed meanwhile. Here the folder itself is held, without delete sharing, as such a scanner does.
TEST(RenamePath, AFolderHeldByAnotherProgramIsRenamedOnceItIsLetGo) {
  TempDir dir("corvana-file");
  fs::create_directories(dir / "engine.stage");
  write_file(dir / "engine.stage" / "whisper-server.exe", "program");
  auto hold = [&] {
    return ::CreateFileW((dir / "engine.stage").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };

  // Held for longer than the rename is prepared to wait: the system's refusal is returned.
  HANDLE held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto refused = rename_path(dir / "engine.stage", dir / "engine", std::chrono::milliseconds(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value(), ERROR_SHARING_VIOLATION);

  // Let go while the rename waits: it goes through.
  std::thread scanner([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(held);
  });
  auto moved = rename_path(dir / "engine.stage", dir / "engine");
  scanner.join();
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(read_file(dir / "engine" / "whisper-server.exe"), "program");
}
#endif

TEST(WholeFile, WritesAndReadsBackExactBytes) {
  TempDir dir("corvana-file");
  const std::string bytes("a\0b\r\nc\xff", 7);
  ASSERT_TRUE(write_whole_file(dir / "w.bin", bytes));
  EXPECT_EQ(read_whole_file(dir / "w.bin"), bytes);
  ASSERT_TRUE(write_whole_file(dir / "w.bin", "x"));
  EXPECT_EQ(read_whole_file(dir / "w.bin"), "x");
  EXPECT_EQ(read_whole_file(dir / "missing"), std::nullopt);
  EXPECT_FALSE(write_whole_file(dir / "no folder" / "w.bin", "x"));
  sync_folder(dir.path());  // best effort: nothing to check but that it returns
}

}  // namespace
}  // namespace corvana::platform
