/*
 * Drives the archive unpackers through real files: a test builds an archive, writes it below a
 * temporary folder, calls one entry point and compares the returned path or error text with the
 * folder tree left behind. Two behaviours are covered. extract_tar_bz2 unpacks a whole archive and
 * accepts it by a marker file, while the whisper and llama installers pick one program and its
 * libraries into a flat folder. Both fill a sibling folder ending in ".stage" before the
 * destination changes, so many tests look at both places. Error texts are compared literally, so
 * rewording one in the installers breaks tests here.
 */
#include "assets/installers.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace corvana::assets {
namespace {

using namespace corvana::assets::testing;

// Success maps to "<ok>", which lets a test that expects a failure compare texts without first
// checking whether the call failed.
std::string error_of(const Result<fs::path>& r) { return r ? std::string("<ok>") : r.error().text; }

// Uses symlink_status so that a link is judged by itself and not by its target. The mask drops the
// set-id and sticky bits. A missing file has unknown permissions, 0xFFFF, which mask to 0777, so
// it cannot pass for 0755 or 0644.
unsigned mode_of(const fs::path& p) {
  std::error_code ec;
  return static_cast<unsigned>(fs::symlink_status(p, ec).permissions()) & 0777;
}

// ---------------------------------------------------------------------------------------------
// Whole-archive unpacking of .tar.bz2 archives.

class ExtractTarBz2 : public ::testing::Test {
 protected:
  // The runtimes folder sits two levels down, so an escape by ".." would still land inside `home`.
  Result<fs::path> extract(const TarBuilder& tar, std::string_view marker = "pkg/bin/server") {
    // Overwrites the archive on every call, so a test that loops over cases always unpacks the one
    // it has just built.
    write_file(archive, bzip2(tar.bytes()));
    return extract_tar_bz2(archive, runtimes, marker);
  }

  // Must stay the first member: the paths below are initialised from it in declaration order.
  TempDir home;
  fs::path archive = home / "assets" / "pkg.tar.bz2";
  fs::path runtimes = home / "data" / "runtimes";
  // Has to match the name the extractor gives its stage, the destination with ".stage" appended.
  // With a different name, the checks that the stage is gone would pass without testing anything.
  fs::path stage = home / "data" / "runtimes.stage";
};

TEST_F(ExtractTarBz2, PresentMarkerIsReturnedWithoutOpeningTheArchive) {
  // Only the marker's presence counts, not its content. The archive passed next does not exist, so
  // success shows that the marker is looked for before the archive is opened.
  write_file(runtimes / "pkg" / "bin" / "server", "installed");
  auto r = extract_tar_bz2(home / "assets" / "missing.tar.bz2", runtimes, "pkg/bin/server");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, runtimes / "pkg" / "bin" / "server");
}

TEST_F(ExtractTarBz2, UnpacksWholeArchiveAndMovesItIntoPlace) {
  TarBuilder tar;
  // The entries mix explicit folders with a "./" prefix that must vanish from the result. pkg/lib
  // has no folder entry, so it has to be created from the file's path.
  tar.dir("pkg/")
      .dir("pkg/bin/")
      .file("pkg/bin/server", "#!program", 0755)
      .file("./pkg/lib/libonnxruntime.so.1.17.1", "lib")
      .file("pkg/README", "text", 0644);
  // Another engine already lives in the destination. Moving the stage into place may replace pkg,
  // but not the whole runtimes folder.
  write_file(runtimes / "other-engine" / "keep", "untouched");
  auto r = extract(tar);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, runtimes / "pkg" / "bin" / "server");
  // Comparing the complete listing catches extra files as well as missing ones. Folders appear
  // with a trailing slash.
  EXPECT_EQ(tree(runtimes), (std::vector<std::string>{"other-engine/", "other-engine/keep", "pkg/", "pkg/README",
                                                      "pkg/bin/", "pkg/bin/server", "pkg/lib/",
                                                      "pkg/lib/libonnxruntime.so.1.17.1"}));
  EXPECT_EQ(read_file(runtimes / "pkg" / "bin" / "server"), "#!program");
  // Permission bits are compared only where kFileModes is set; the rest of the test holds either
  // way.
  if (kFileModes) {
    EXPECT_EQ(mode_of(runtimes / "pkg" / "bin" / "server"), 0755u);
    EXPECT_EQ(mode_of(runtimes / "pkg" / "README"), 0644u);
  }
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(ExtractTarBz2, GnuLongNamesAndPaxPathsAreApplied) {
  // A tar header has 100 bytes for the name. This path takes 4 + 120 + 11 = 135 and the next one 4
  // + 150 + 4 = 158, so both need an extension record that carries the full name to the following
  // entry.
  const std::string deep = "pkg/" + std::string(120, 'd') + "/model.onnx";
  const std::string pax = "pkg/" + std::string(150, 'p') + ".txt";
  TarBuilder tar;
  tar.gnu_long_file(deep, "long").pax_file(pax, "pax").file("pkg/bin/server", "p", 0755);
  auto r = extract(tar);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(read_file(runtimes / deep), "long");
  EXPECT_EQ(read_file(runtimes / pax), "pax");
  EXPECT_FALSE(fs::exists(runtimes / "short"));
}

TEST_F(ExtractTarBz2, SameFolderLibraryLinksBecomeCopiesOfTheirTargets) {
  TarBuilder tar;
  // The chain runs libx.so to libx.so.1 to libx.so.1.2.3, and the real file comes last. Links
  // therefore cannot be settled as they are read; they have to wait until the files are unpacked.
  tar.symlink("pkg/lib/libx.so", "libx.so.1")  // before its target, and a link to a link
      .symlink("pkg/lib/libx.so.1", "libx.so.1.2.3")
      .file("pkg/lib/libx.so.1.2.3", "ELF")
      .file("pkg/bin/server", "p", 0755);
  auto r = extract(tar);
  ASSERT_TRUE(r) << error_of(r);
  for (const char* name : {"libx.so", "libx.so.1", "libx.so.1.2.3"}) {
    SCOPED_TRACE(name);
    // Needed beside the content check, because reading through a surviving link would give the
    // same "ELF" text.
    EXPECT_FALSE(fs::is_symlink(runtimes / "pkg" / "lib" / name));
    EXPECT_EQ(read_file(runtimes / "pkg" / "lib" / name), "ELF");
  }
}

TEST_F(ExtractTarBz2, SpecialEntriesAndEscapingLinksFailTheWholeCall) {
  struct Case {
    // Shown by SCOPED_TRACE, since all cases share one expected error text and a failure would
    // otherwise not tell which entry caused it.
    const char* name;
    std::function<void(TarBuilder&)> add;
  };
  // Links may name only a file in their own folder that exists in the archive, so even
  // "sub/libx.so", which stays inside the tree, is refused. The cycle has two links and no file at
  // its end, so there is nothing to copy.
  const Case cases[] = {
      {"link out of the folder", [](TarBuilder& t) { t.symlink("pkg/lib/evil", "../../../etc/passwd"); }},
      {"absolute link", [](TarBuilder& t) { t.symlink("pkg/lib/evil", "/etc/passwd"); }},
      {"link into a subfolder", [](TarBuilder& t) { t.symlink("pkg/lib/evil", "sub/libx.so"); }},
      {"link to a missing file", [](TarBuilder& t) { t.symlink("pkg/lib/libx.so", "libx.so.9"); }},
      {"link cycle", [](TarBuilder& t) { t.symlink("pkg/lib/a.so", "b.so").symlink("pkg/lib/b.so", "a.so"); }},
      {"hard link", [](TarBuilder& t) { t.hardlink("pkg/lib/hard", "pkg/bin/server"); }},
      {"fifo", [](TarBuilder& t) { t.fifo("pkg/fifo"); }},
      {"global pax header", [](TarBuilder& t) { t.pax_global("made by a test"); }},
      {"contiguous file", [](TarBuilder& t) { t.raw_type("pkg/contig", '7'); }},
      {"sparse file", [](TarBuilder& t) { t.raw_type("pkg/sparse", 'S'); }},
      {"character device", [](TarBuilder& t) { t.raw_type("pkg/tty", '3'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the destination but not the stage, so from the second case on the extractor starts
    // with the leftovers of the previous failure.
    fs::remove_all(runtimes);
    TarBuilder tar;
    // The bad entry sits between a good file and the marker. The marker is present in each case,
    // so a failure cannot come from its absence.
    tar.file("pkg/first", "before");
    c.add(tar);
    tar.file("pkg/bin/server", "p", 0755);
    auto r = extract(tar);
    EXPECT_EQ(error_of(r), "unsafe symlink or special entry in archive");
    // Nothing reaches the destination; what came before stays in the stage folder.
    EXPECT_FALSE(fs::exists(runtimes / "pkg"));
    // Reading succeeds only because the extractor leaves its stage behind on failure; the next
    // call is what clears it.
    EXPECT_EQ(read_file(stage / "pkg" / "first"), "before");
    EXPECT_FALSE(fs::exists(home / "etc"));
    // From pkg/lib in the stage, "../../../etc/passwd" climbs past lib, pkg and the stage folder
    // to data, so following it would touch data/etc. The check before this one covers one level
    // higher.
    EXPECT_FALSE(fs::exists(home / "data" / "etc"));
  }
}

TEST_F(ExtractTarBz2, PathsThatLeaveTheFolderAreRefused) {
  // Windows forms are refused on every platform: a leading backslash, a colon anywhere and a
  // server share. "pkg/../../x" starts inside the folder but steps one level above it, so testing
  // only the first component would not be enough.
  for (const char* path : {"../x", "/x", "\\x", "C:x", "a:b", "pkg/../../x", "pkg\\..\\..\\x", "//server/share/x"}) {
    SCOPED_TRACE(path);
    fs::remove_all(runtimes);
    TarBuilder tar;
    tar.file(path, "escaped").file("pkg/bin/server", "p", 0755);
    auto r = extract(tar);
    EXPECT_EQ(error_of(r), "unsafe tar path");
    // Searches the whole temporary home, not just the destination. An escaped "../x" would be
    // listed as "data/x", which the suffix test finds; a bare "x" would lie directly in home.
    for (const std::string& p : tree(home.path())) EXPECT_FALSE(p == "x" || p.ends_with("/x")) << p;
  }
}

TEST_F(ExtractTarBz2, BackslashesSeparateFoldersLikeSlashes) {
  TarBuilder tar;
  // On Linux a backslash is a legal file name character, so without conversion this would become
  // one oddly named file and the marker would be missing.
  tar.file("pkg\\bin\\server", "p", 0755);
  auto r = extract(tar);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(read_file(runtimes / "pkg" / "bin" / "server"), "p");
}

TEST_F(ExtractTarBz2, ArchiveWithoutTheMarkerFails) {
  TarBuilder tar;
  tar.file("pkg/bin/other", "p");
  auto r = extract(tar);
  // The marker is checked in the stage before anything is moved, which is why the destination
  // stays without pkg.
  EXPECT_EQ(error_of(r), "expected pkg/bin/server after extraction");
  EXPECT_FALSE(fs::exists(runtimes / "pkg"));
}

TEST_F(ExtractTarBz2, InterruptedUnpackIsRepairedAtTheNextCall) {
  TarBuilder tar;
  tar.file("pkg/lib/big.so", std::string(300000, 'L')).file("pkg/bin/server", "p", 0755);
  // First start: the archive breaks off in the middle.
  std::string cut = bzip2(tar.bytes());
  // Cuts the compressed stream, not the tar, so the break shows up while decompressing.
  cut.resize(cut.size() / 2);
  write_file(archive, cut);
  auto first = extract_tar_bz2(archive, runtimes, "pkg/bin/server");
  // Where the cut is noticed depends on how the data was compressed: while reading a header, or
  // while copying the body of big.so. Either text is correct.
  EXPECT_TRUE(error_of(first).starts_with("tar entry: ") || error_of(first).starts_with("unpack pkg/lib/big.so: "))
      << error_of(first);
  EXPECT_FALSE(fs::exists(runtimes / "pkg"));  // no marker over a broken engine

  // Next start, with a whole archive: the leftover stage is cleared and the unpack completes.
  write_file(archive, bzip2(tar.bytes()));
  auto second = extract_tar_bz2(archive, runtimes, "pkg/bin/server");
  ASSERT_TRUE(second) << error_of(second);
  EXPECT_EQ(fs::file_size(runtimes / "pkg" / "lib" / "big.so"), 300000u);
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(ExtractTarBz2, HalfWrittenFolderWithoutMarkerIsReplacedWhole) {
  // The folder lacks bin/server, so it does not count as installed and the archive is unpacked.
  // stale.so is not in the archive and would survive if the new files were merged into the old
  // folder.
  write_file(runtimes / "pkg" / "lib" / "stale.so", "from an older build");
  write_file(runtimes / "pkg" / "lib" / "libx.so", "old");
  TarBuilder tar;
  tar.file("pkg/lib/libx.so", "new").file("pkg/bin/server", "p", 0755);
  auto r = extract(tar);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(read_file(runtimes / "pkg" / "lib" / "libx.so"), "new");
  EXPECT_FALSE(fs::exists(runtimes / "pkg" / "lib" / "stale.so"));
}

TEST_F(ExtractTarBz2, DataAfterTheBzip2StreamIsIgnored) {
  TarBuilder tar;
  tar.file("pkg/bin/server", "p", 0755);
  // The reader has to stop at the end of the bzip2 stream and must not take the extra bytes for a
  // damaged second one.
  write_file(archive, bzip2(tar.bytes()) + "trailing garbage that is not bzip2");
  auto r = extract_tar_bz2(archive, runtimes, "pkg/bin/server");
  ASSERT_TRUE(r) << error_of(r);
}

TEST_F(ExtractTarBz2, UnreadableArchivesFailWithTheReadersText) {
  // Not bzip2 at all.
  write_file(archive, "plain text");
  EXPECT_EQ(error_of(extract_tar_bz2(archive, runtimes, "pkg/bin/server")), "tar entry: not bzip2 data");
  // A spoilt header checksum.
  TarBuilder tar;
  tar.file("pkg/bin/server", "p", 0755);
  std::string bytes = tar.bytes();
  // Byte 0 is the first letter of the entry name. Changing 'p' to 'q' raises the sum of the header
  // bytes by one, so it no longer equals the stored checksum.
  bytes[0] = 'q';
  write_file(archive, bzip2(bytes));
  EXPECT_EQ(error_of(extract_tar_bz2(archive, runtimes, "pkg/bin/server")), "tar entry: archive header checksum mismatch");
  // Missing archive, destination that cannot be made.
  EXPECT_EQ(error_of(extract_tar_bz2(home / "nope.tar.bz2", runtimes, "pkg/bin/server")),
            "open tar.bz2: " + no_such_file_text());
  // A plain file stands where a parent folder is needed. The archive on disk still has the spoilt
  // checksum, so getting the mkdir text also shows that the destination is made before the first
  // entry is read.
  write_file(home / "blocker", "file");
  EXPECT_EQ(error_of(extract_tar_bz2(archive, home / "blocker" / "runtimes", "pkg/bin/server")),
            "mkdir tar dst: Not a directory");
}

TEST_F(ExtractTarBz2, FileThatCannotBeWrittenNamesItsEntry) {
  TarBuilder tar;
  // pkg/bin is unpacked as a file first, so the next entry cannot create its folder. The expected
  // text names the entry that failed, not the one in its way.
  tar.file("pkg/bin", "a file where a folder is needed").file("pkg/bin/server", "p", 0755);
  auto r = extract(tar);
  EXPECT_EQ(error_of(r), "unpack pkg/bin/server: " + folder_on_file_text());
}

// ---------------------------------------------------------------------------------------------
// Windows zip builds.

class ZipInstall : public ::testing::Test {
 protected:
  // Reusing the default name replaces the earlier archive, which lets a test install a damaged
  // build and then a good one from the same path.
  fs::path write_zip(const ZipBuilder& zip, const std::string& name = "rt.zip") {
    const fs::path p = home / "assets" / name;
    write_file(p, zip.bytes());
    return p;
  }
  TempDir home;
  // Unlike the tar.bz2 case, this folder belongs to one runtime alone and is replaced as a whole.
  fs::path dest = home / "runtimes" / "whisper-blas";
  fs::path stage = home / "runtimes" / "whisper-blas.stage";
};

TEST_F(ZipInstall, WhisperTakesOnlyTheProgramFolderFlat) {
  ZipBuilder zip;
  // The folder holding whisper-server.exe decides what is taken: the program and the DLLs directly
  // beside it, with the extension matched in any case. ggml.dll one level up, sub/nested.dll one
  // level down and Other/extra.dll are left out.
  zip.dir("Release/")
      .add("ggml.dll", "top-level dll")
      .add("Release/whisper-server.exe", "MZ server")
      .add("Release/whisper.dll", "whisper dll", false)
      .add("Release/GGML-BASE.DLL", "upper-case dll")
      .add("Release/whisper-cli.exe", "other program")
      .add("Release/readme.txt", "text")
      .add("Release/sub/nested.dll", "nested")
      .add("Other/extra.dll", "elsewhere");
  auto r = install_whisper_zip(write_zip(zip), dest);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, dest / "whisper-server.exe");
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"GGML-BASE.DLL", "whisper-server.exe", "whisper.dll"}));
  EXPECT_EQ(read_file(dest / "whisper-server.exe"), "MZ server");
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(ZipInstall, WhisperProgramAtTheTopLevelTakesOnlyTopLevelDlls) {
  ZipBuilder zip;
  // Same rule with the archive root as the program's folder, so the DLL in Release is now the one
  // outside.
  zip.add("whisper-server.exe", "MZ").add("ggml.dll", "g").add("Release/whisper.dll", "nested");
  auto r = install_whisper_zip(write_zip(zip), dest);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"ggml.dll", "whisper-server.exe"}));
}

TEST_F(ZipInstall, WhisperBackslashNamesAreNormalised) {
  ZipBuilder zip;
  // ggml-top.dll shows that Release is recognised as a folder: if the backslash stayed part of the
  // name, all three entries would seem to share the top level.
  zip.add("Release\\whisper-server.exe", "MZ").add("Release\\ggml.dll", "g").add("ggml-top.dll", "t");
  auto r = install_whisper_zip(write_zip(zip), dest);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"ggml.dll", "whisper-server.exe"}));
}

TEST_F(ZipInstall, WhisperArchiveWithoutTheProgramFailsBeforeAnyFolderIsMade) {
  // A longer name that merely ends like the program is not the program.
  ZipBuilder zip;
  zip.add("Release/my-whisper-server.exe", "MZ").add("Release/ggml.dll", "g");
  auto r = install_whisper_zip(write_zip(zip), dest);
  EXPECT_EQ(error_of(r), "whisper-server.exe not found in archive");
  // No stage either, so the program is looked up before any folder is created. The llama installer
  // works differently: it creates a stage and removes it again.
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(ZipInstall, WhisperInstalledRuntimeIsNeverReopened) {
  write_file(dest / "whisper-server.exe", "installed");
  auto r = install_whisper_zip(home / "assets" / "missing.zip", dest);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, dest / "whisper-server.exe");
}

TEST_F(ZipInstall, WhisperNewBuildReplacesAnOldFolderAndItsLeftoverStage) {
  write_file(dest / "old.dll", "old");  // no program: an unfinished earlier state
  write_file(stage / "junk.dll", "left by a failed install");
  ZipBuilder zip;
  zip.add("whisper-server.exe", "MZ").add("ggml.dll", "g");
  auto r = install_whisper_zip(write_zip(zip), dest);
  ASSERT_TRUE(r) << error_of(r);
  // The exact listing shows that neither old.dll from the destination nor junk.dll from the stage
  // was carried over.
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"ggml.dll", "whisper-server.exe"}));
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(ZipInstall, WhisperDamagedEntryFailsAndLeavesTheStage) {
  ZipBuilder zip;
  zip.add("Release/whisper-server.exe", "MZ").add("Release/ggml.dll", "payload", true, /*bad_crc=*/true);
  auto r = install_whisper_zip(write_zip(zip), dest);
  // The text uses the flat output name, without the Release folder. The program comes earlier in
  // the archive, yet it must not reach the destination alone.
  EXPECT_EQ(error_of(r), "extract ggml.dll: invalid checksum");
  EXPECT_TRUE(fs::exists(stage));
  EXPECT_FALSE(fs::exists(dest));
  // The next install starts again from the archive.
  ZipBuilder good;
  good.add("Release/whisper-server.exe", "MZ").add("Release/ggml.dll", "payload");
  // Runs with the failed stage still on disk, so it also checks that leftovers do not block a new
  // install.
  auto again = install_whisper_zip(write_zip(good), dest);
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"ggml.dll", "whisper-server.exe"}));
}

TEST_F(ZipInstall, WhisperTakenNameWithDotsIsUnsafe) {
  ZipBuilder zip;
  // Two dots anywhere in a taken name are enough. "evil..dll" could not leave the folder, since
  // ".." is not a whole path component there, but it is refused all the same.
  zip.add("Release/whisper-server.exe", "MZ").add("Release/evil..dll", "x").add("Other/a..dll", "not taken");
  EXPECT_EQ(error_of(install_whisper_zip(write_zip(zip), dest)), "unsafe zip entry");
}

TEST_F(ZipInstall, WhisperUnreadableArchives) {
  write_file(home / "assets" / "bad.zip", "not a zip at all");
  // "read zip" means the file opened but its directory could not be parsed; "open zip" below means
  // it could not be opened at all.
  EXPECT_EQ(error_of(install_whisper_zip(home / "assets" / "bad.zip", dest)),
            "read zip: invalid Zip archive: could not find central directory end");
  EXPECT_EQ(error_of(install_whisper_zip(home / "assets" / "none.zip", dest)), "open zip: " + no_such_file_text());
}

TEST_F(ZipInstall, LlamaFlattensEveryDllAndTheLaterDuplicateWins) {
  ZipBuilder zip;
  // Here the DLLs come from any folder, not just the program's. Both ggml.dll entries map to the
  // same flat path, so archive order decides which content stays.
  zip.add("llama-server.exe", "MZ llama")
      .add("a/ggml.dll", "first")
      .add("b/c/ggml.dll", "second")
      .add("b/llama.dll", "llama")
      .add("LICENSE", "text")
      .add("b/llama-cli.exe", "other program");
  const fs::path llama = home / "runtimes" / "llama-cpu";
  auto r = install_llama_zip(write_zip(zip), llama);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, llama / "llama-server.exe");
  EXPECT_EQ(tree(llama), (std::vector<std::string>{"ggml.dll", "llama-server.exe", "llama.dll"}));
  EXPECT_EQ(read_file(llama / "ggml.dll"), "second");
  EXPECT_FALSE(fs::exists(home / "runtimes" / "llama-cpu.stage"));
}

TEST_F(ZipInstall, LlamaAnyNameWithDotsIsUnsafeEvenWhenNotTaken) {
  ZipBuilder zip;
  // The llama check covers entries that would be skipped anyway: notes..txt is neither the program
  // nor a DLL, but its name alone stops the install. The stage already exists by then and is left
  // behind.
  zip.add("llama-server.exe", "MZ").add("docs/notes..txt", "not a dll");
  const fs::path llama = home / "runtimes" / "llama-cpu";
  EXPECT_EQ(error_of(install_llama_zip(write_zip(zip), llama)), "unsafe llama zip entry");
  EXPECT_TRUE(fs::exists(home / "runtimes" / "llama-cpu.stage"));
}

TEST_F(ZipInstall, LlamaWithoutTheProgramRemovesItsStage) {
  ZipBuilder zip;
  zip.add("bin/ggml.dll", "g");
  const fs::path llama = home / "runtimes" / "llama-vulkan";
  EXPECT_EQ(error_of(install_llama_zip(write_zip(zip), llama)), "llama-server.exe missing in archive");
  // A missing program is the failure that cleans up after itself; an unsafe name, in the test
  // above, leaves the stage.
  EXPECT_FALSE(fs::exists(home / "runtimes" / "llama-vulkan.stage"));
  EXPECT_FALSE(fs::exists(llama));
}

TEST_F(ZipInstall, LlamaInstalledRuntimeIsNeverReopened) {
  const fs::path llama = home / "runtimes" / "llama-cpu";
  write_file(llama / "llama-server.exe", "installed");
  auto r = install_llama_zip(home / "assets" / "missing.zip", llama);
  ASSERT_TRUE(r) << error_of(r);
}

// ---------------------------------------------------------------------------------------------
// Linux .tar.gz builds: the same selection rules, shared objects in place of DLLs.

class TarGzInstall : public ::testing::Test {
 protected:
  fs::path write_tgz(const TarBuilder& tar, const std::string& name = "rt.tar.gz") {
    const fs::path p = home / "assets" / name;
    write_file(p, gzip(tar.bytes()));
    return p;
  }
  TempDir home;
};

TEST_F(TarGzInstall, WhisperUbuntuLayout) {
  TarBuilder tar;
  // Versioned names such as libwhisper.so.1.9.2 count as libraries too, not just those ending in
  // ".so". The two links form a chain and must arrive as files with the content of its end.
  tar.file("whisper-server", "ELF server", 0755)
      .file("whisper-cli", "ELF cli", 0755)
      .file("libwhisper.so.1.9.2", "whisper")
      .symlink("libwhisper.so.1", "libwhisper.so.1.9.2")
      .symlink("libwhisper.so", "libwhisper.so.1")
      .file("libggml-base.so", "ggml")
      .file("README.md", "text")
      .file("other/libelsewhere.so", "not beside the program");
  const fs::path dest = home / "runtimes" / "whisper-blas";
  auto r = install_whisper_runtime(write_tgz(tar, "whisper-bin-ubuntu-x64.tar.gz"), dest);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, dest / "whisper-server");
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"libggml-base.so", "libwhisper.so", "libwhisper.so.1",
                                                  "libwhisper.so.1.9.2", "whisper-server"}));
  EXPECT_EQ(read_file(dest / "libwhisper.so"), "whisper");
  if (kFileModes) {
    EXPECT_EQ(mode_of(dest / "whisper-server"), 0755u);
  }
  EXPECT_FALSE(fs::exists(home / "runtimes" / "whisper-blas.stage"));
}

TEST_F(TarGzInstall, LlamaUbuntuLayoutIsFlattened) {
  TarBuilder tar;
  // The program sits one folder down, and that folder name must not appear in the destination.
  tar.dir("llama-b12819/")
      .file("llama-b12819/llama-server", "ELF llama", 0755)
      .file("llama-b12819/llama-cli", "ELF cli", 0755)
      .file("llama-b12819/libllama.so", "llama")
      .file("llama-b12819/libggml.so", "ggml")
      .file("llama-b12819/libggml-cpu-haswell.so", "cpu")
      .file("llama-b12819/libggml-vulkan.so", "vulkan")
      .file("llama-b12819/LICENSE", "text");
  const fs::path dest = home / "runtimes" / "llama-vulkan";
  auto r = install_llama_runtime(write_tgz(tar, "llama-b12819-bin-ubuntu-vulkan-x64.tar.gz"), dest);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, dest / "llama-server");
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"libggml-cpu-haswell.so", "libggml-vulkan.so", "libggml.so",
                                                  "libllama.so", "llama-server"}));
  if (kFileModes) {
    EXPECT_EQ(mode_of(dest / "llama-server"), 0755u);
  }
}

TEST_F(TarGzInstall, ProgramNamesAreExact) {
  TarBuilder tar;
  // Near misses only: one differs in case, the other ends with the right name. A loose comparison
  // would install the wrong program.
  tar.file("Whisper-Server", "wrong case", 0755).file("my-whisper-server", "longer name", 0755).file("libx.so", "x");
  const fs::path dest = home / "runtimes" / "whisper-blas";
  EXPECT_EQ(error_of(install_whisper_tar_gz(write_tgz(tar), dest)), "whisper-server not found in archive");
  EXPECT_FALSE(fs::exists(home / "runtimes" / "whisper-blas.stage"));
  TarBuilder llama;
  llama.file("bin/Llama-Server", "wrong case", 0755).file("bin/libllama.so", "l");
  EXPECT_EQ(error_of(install_llama_tar_gz(write_tgz(llama), home / "runtimes" / "llama-cpu")),
            "llama-server missing in archive");
  EXPECT_FALSE(fs::exists(home / "runtimes" / "llama-cpu.stage"));
}

TEST_F(TarGzInstall, TakenLinksOutOfTheFolderAreRefused) {
  // The targets leave the folder upwards, by an absolute path, and downwards into a subfolder. The
  // last stays inside the archive but is still refused, as a link may only name a file beside it.
  const std::pair<const char*, const char*> cases[] = {
      {"libx.so", "../../etc/passwd"}, {"libx.so", "/usr/lib/libx.so"}, {"libx.so", "sub/libx.so"}};
  for (auto [name, target] : cases) {
    SCOPED_TRACE(target);
    TarBuilder tar;
    tar.file("whisper-server", "p", 0755).symlink(name, target);
    EXPECT_EQ(error_of(install_whisper_tar_gz(write_tgz(tar), home / "runtimes" / "whisper-blas")), "unsafe tar entry");
    TarBuilder llama;
    // The link goes into the program's own folder, so its target is the only thing wrong with it.
    llama.file("llama-b1/llama-server", "p", 0755).symlink(std::string("llama-b1/") + name, target);
    EXPECT_EQ(error_of(install_llama_tar_gz(write_tgz(llama), home / "runtimes" / "llama-cpu")),
              "unsafe llama tar entry");
  }
  TarBuilder hard;
  // A hard link is refused whatever it points to, even at a good file in the same archive.
  hard.file("whisper-server", "p", 0755).hardlink("libx.so", "whisper-server");
  EXPECT_EQ(error_of(install_whisper_tar_gz(write_tgz(hard), home / "runtimes" / "whisper-blas")), "unsafe tar entry");
}

TEST_F(TarGzInstall, UnreadableArchives) {
  write_file(home / "assets" / "bad.tar.gz", "not gzip");
  // Bad content is reported through the tar reader, with zlib's message after the prefix, while a
  // file that cannot be opened gets an "open" text.
  EXPECT_EQ(error_of(install_whisper_tar_gz(home / "assets" / "bad.tar.gz", home / "runtimes" / "w")),
            "tar entry: gzip: incorrect header check");
  EXPECT_EQ(error_of(install_llama_tar_gz(home / "assets" / "none.tar.gz", home / "runtimes" / "l")),
            "open llama tar.gz: " + no_such_file_text());
}

}  // namespace
}  // namespace corvana::assets

namespace corvana::assets {
namespace {

using namespace corvana::assets::testing;

// Archives made by the system's own tar, bzip2, gzip and zip, to check the readers against real
// writers and not only against the builders above. Those commands are Linux's.
int shell(const std::string& command) { return std::system(command.c_str()); }

#ifdef _WIN32
// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would run on.
#define SKIP_WITHOUT_ARCHIVE_COMMANDS() GTEST_SKIP() << "tar, bzip2, gzip and zip are commands of the Linux build machine"
#else
#define SKIP_WITHOUT_ARCHIVE_COMMANDS() (void)0
#endif

TEST(RealToolArchives, GnuAndPaxTarFromTheTarCommand) {
  SKIP_WITHOUT_ARCHIVE_COMMANDS();
  // The two formats store the 145-byte path differently, GNU in a long-name entry and pax in an
  // extended header, so each run takes another branch of the reader.
  for (const char* format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    // A fresh folder for each format, because bzip2 and gzip will not simply overwrite the outputs
    // of the previous round.
    TempDir dir;
    const std::string deep = "pkg/" + std::string(130, 'n') + "/model.onnx";
    write_file(dir / "src" / deep, "deep file");
    write_file(dir / "src" / "pkg" / "bin" / "server", "program");
    write_file(dir / "src" / "pkg" / "lib" / "libz.so.1.3", "lib");
    fs::create_symlink("libz.so.1.3", dir / "src" / "pkg" / "lib" / "libz.so.1");
    fs::permissions(dir / "src" / "pkg" / "bin" / "server", fs::perms::owner_all);
    // The commands are joined with "&&", so the first one to fail gives a non-zero status and the
    // test stops before it reads an incomplete archive.
    ASSERT_EQ(shell("cd '" + (dir / "src").string() + "' && tar --format=" + format +
                    " -cf ../pkg.tar pkg && bzip2 -k ../pkg.tar && gzip -k ../pkg.tar"),
              0);
    auto r = extract_tar_bz2(dir / "pkg.tar.bz2", dir / "out", "pkg/bin/server");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(read_file(dir / "out" / deep), "deep file");
    EXPECT_EQ(read_file(dir / "out" / "pkg" / "lib" / "libz.so.1"), "lib");
    EXPECT_FALSE(fs::is_symlink(dir / "out" / "pkg" / "lib" / "libz.so.1"));
    // The source file was 0700, but 0755 is expected: an executable entry gets a fixed mode rather
    // than the one recorded in the archive.
    EXPECT_EQ(mode_of(dir / "out" / "pkg" / "bin" / "server"), 0755u);
  }
}

TEST(RealToolArchives, TarGzFromTheTarCommand) {
  SKIP_WITHOUT_ARCHIVE_COMMANDS();
  TempDir dir;
  write_file(dir / "src" / "llama-b1" / "llama-server", "program");
  write_file(dir / "src" / "llama-b1" / "libllama.so", "lib");
  write_file(dir / "src" / "llama-b1" / "LICENSE", "text");
  // tar writes the files in the order the folder yields them, so the program may come before or
  // after its library and the installer must cope with both.
  ASSERT_EQ(shell("cd '" + (dir / "src").string() + "' && tar -czf ../llama.tar.gz llama-b1"), 0);
  auto r = install_llama_tar_gz(dir / "llama.tar.gz", dir / "llama-cpu");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(tree(dir / "llama-cpu"), (std::vector<std::string>{"libllama.so", "llama-server"}));
}

TEST(RealToolArchives, ZipFromTheZipCommand) {
  SKIP_WITHOUT_ARCHIVE_COMMANDS();
  TempDir dir;
  // Long runs of one byte make zip store these entries compressed, so the later comparison of all
  // 70000 bytes checks the decompression as well.
  write_file(dir / "src" / "Release" / "whisper-server.exe", std::string(50000, 'w'));
  write_file(dir / "src" / "Release" / "ggml.dll", std::string(70000, 'g'));
  write_file(dir / "src" / "Release" / "notes.txt", "text");
  ASSERT_EQ(shell("cd '" + (dir / "src").string() + "' && zip -qr ../whisper.zip Release"), 0);
  auto r = install_whisper_zip(dir / "whisper.zip", dir / "whisper-blas");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(tree(dir / "whisper-blas"), (std::vector<std::string>{"ggml.dll", "whisper-server.exe"}));
  EXPECT_EQ(read_file(dir / "whisper-blas" / "ggml.dll"), std::string(70000, 'g'));
}

}  // namespace
}  // namespace corvana::assets

namespace corvana::assets {
namespace {

using namespace corvana::assets::testing;

// Damaged archives (bytes overwritten at random, fixed seed) end in a failure text or a clean
// install, never in a crash or a write outside the destination.
TEST(DamagedArchives, EndInAnErrorOrAnInstallAndStayInside) {
  // Long name, pax header and symlink are all present so that random damage can hit each of these
  // paths, not just plain file headers.
  TarBuilder tar;
  tar.gnu_long_file("pkg/" + std::string(110, 'l'), "long")
      .pax_file("pkg/pax-name", "pax")
      .file("whisper-server", "p", 0755)
      .file("libwhisper.so.1", "w")
      .symlink("libwhisper.so", "libwhisper.so.1");
  const std::string tar_bytes = tar.bytes();
  ZipBuilder zip;
  zip.add("Release/whisper-server.exe", std::string(3000, 'x')).add("Release/ggml.dll", std::string(5000, 'y'), false);
  const std::string zip_bytes = zip.bytes();

  // mt19937 gives the same sequence on every platform, so a failing round can be repeated. Adding
  // or removing a draw in the loop changes all damage after it.
  std::mt19937 rng(12345);
  TempDir dir;
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i);
    std::string t = tar_bytes, z = zip_bytes;
    // Between one and four bytes are overwritten: round 0 gets one, round 3 four, and round 4
    // starts again at one.
    for (int k = 0; k < 1 + i % 4; ++k) {
      t[rng() % t.size()] = static_cast<char>(rng());
      z[rng() % z.size()] = static_cast<char>(rng());
    }
    // The new length may be zero, so empty archives can occur. Every 35th round shortens both the
    // tar and the zip.
    if (i % 7 == 0) t.resize(rng() % t.size());
    if (i % 5 == 0) z.resize(rng() % z.size());
    // The tar is damaged before compression. Its gzip and bzip2 checksums are therefore correct
    // and the bad bytes reach the tar reader instead of being rejected by the decompressor. The
    // zip is damaged as it stands.
    write_file(dir / "a.tar.gz", gzip(t));
    write_file(dir / "a.tar.bz2", bzip2(t));
    write_file(dir / "a.zip", z);
    // A program left from an earlier round would count as installed, and the damaged archive would
    // not be opened.
    fs::remove_all(dir / "out");
    (void)install_whisper_tar_gz(dir / "a.tar.gz", dir / "out" / "w");
    (void)install_llama_tar_gz(dir / "a.tar.gz", dir / "out" / "l");
    (void)extract_tar_bz2(dir / "a.tar.bz2", dir / "out" / "t", "pkg/x");
    (void)install_whisper_zip(dir / "a.zip", dir / "out" / "wz");
    (void)install_llama_zip(dir / "a.zip", dir / "out" / "lz");
    // Only the three archives and the out folder belong here. An entry climbing two levels from
    // out/w would be listed without the "out/" prefix and fail. The results of the calls are
    // ignored, since random damage may end either way.
    for (const std::string& p : tree(dir.path())) {
      ASSERT_TRUE(p.starts_with("a.") || p.starts_with("out/")) << p;
      ASSERT_EQ(p.find(" -> "), std::string::npos) << p;
    }
  }
}

}  // namespace
}  // namespace corvana::assets
