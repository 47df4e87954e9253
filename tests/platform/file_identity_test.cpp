/*
 * Checks that file_identity gives equal values for an untouched file, different ones after a
 * rewrite or a replacement, and none for a missing path or a folder.
 */
#include "platform/file_identity.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;
using test_files::TempDir;
using test_files::write_file;

TEST(FileIdentity, StaysWhileTheFileDoesAndChangesWithAnyWriteOrReplacement) {
  TempDir dir("corvana-identity");
  write_file(dir / "f", "content");
  auto first = file_identity(dir / "f");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size, 7u);
  EXPECT_EQ(file_identity(dir / "f"), first);

  write_file(dir / "f", "content, longer");
  auto written = file_identity(dir / "f");
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(written, first);

  // Another file of the same size moved over it is another file.
  write_file(dir / "g", "content, LONGER");
  // Taken before the rename, after which the name "g" is gone. Both texts are 15 bytes long, so
  // size cannot tell the files apart; the inode moves along with the renamed file.
  auto other = file_identity(dir / "g");
  fs::rename(dir / "g", dir / "f");
  auto replaced = file_identity(dir / "f");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced, written);
  EXPECT_EQ(replaced->inode, other->inode);
}

TEST(FileIdentity, OnlyARegularFileHasOne) {
  TempDir dir("corvana-identity");
  EXPECT_EQ(file_identity(dir / "missing"), std::nullopt);
  EXPECT_EQ(file_identity(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace corvana::platform
