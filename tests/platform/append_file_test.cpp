/*
 * Exercises an append-only file handle on files in a temporary folder. Opening yields a handle or
 * an error with text; what the handle appends is then checked through its last byte or by reading
 * the file back by path.
 */
#include "platform/append_file.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::TempDir;

TEST(AppendFile, CreatesThenAppendsAndReadsItsLastByte) {
  TempDir dir("corvana-append");
  auto f = AppendFile::open(dir / "j.jsonl");
  ASSERT_TRUE(f.has_value()) << f.error().text;
  EXPECT_EQ(f->last_byte(), std::nullopt);  // empty
  ASSERT_TRUE(f->append("{\"seq\":1}\n").has_value());
  ASSERT_TRUE(f->append("{\"seq\":2}").has_value());
  // The second record was written without a newline, so the last byte is its closing brace.
  EXPECT_EQ(f->last_byte(), '}');
  ASSERT_TRUE(f->close().has_value());
  EXPECT_EQ(read_file(dir / "j.jsonl"), "{\"seq\":1}\n{\"seq\":2}");
}

// Two writers of one file (two handles, as two programs would hold) never overwrite each other:
// every write lands at the end as it is then.
TEST(AppendFile, EveryWriterAppendsAtTheCurrentEnd) {
  TempDir dir("corvana-append");
  auto a = AppendFile::open(dir / "j");
  auto b = AppendFile::open(dir / "j");
  ASSERT_TRUE(a.has_value() && b.has_value());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a->append("a").has_value());
    ASSERT_TRUE(b->append("bb").has_value());
  }
  EXPECT_EQ(b->last_byte(), 'b');
  // If each handle kept its own offset, b's first write would start at 0 and replace the "a".
  EXPECT_EQ(read_file(dir / "j"), "abbabbabb");
}

TEST(AppendFile, OthersMayRenameAndDeleteTheFileMeanwhile) {
  TempDir dir("corvana-append");
  auto f = AppendFile::open(dir / "j");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->append("x").has_value());
  std::error_code ec;
  // The handle f is still open here; Windows allows this only if the file was opened with delete
  // sharing.
  fs::rename(dir / "j", dir / "k", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(fs::remove(dir / "k", ec)) << ec.message();
}

TEST(AppendFile, AFolderThatIsMissingFailsWithTheSystemsText) {
  TempDir dir("corvana-append");
  auto f = AppendFile::open(dir / "missing" / "j");
  ASSERT_FALSE(f.has_value());
  EXPECT_FALSE(f.error().text.empty());
}

}  // namespace
}  // namespace corvana::platform
