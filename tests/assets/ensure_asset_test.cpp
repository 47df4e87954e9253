/*
 * Tests how a pinned file gets into the assets folder: a file already there is accepted if it
 * matches its digest, else a verified copy is taken from the search folders, else it is
 * downloaded. A test typically describes the file with spec_for, prepares folders and routes on a
 * loopback HTTP server, calls ensure, then compares the result, the captured output, the folder's
 * contents and the requests made. A record beside the file notes its identity, so an unchanged
 * file is not hashed again. Copies and downloads are written under temporary names first, so a
 * failure must leave an older target as it was.
 */
#include "assets/ensure_asset.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#endif

#include <future>
#include <tuple>

#include "assets/sha256.h"
#include "assets/verified_record.h"
#include "platform/file_identity.h"
#include "runtime/text.h"
#include "support/test_env.h"
#include "test_support.h"

namespace corvana::assets {
namespace {

using namespace corvana::assets::testing;

// Limits for the tests that do not exercise them: generous, so a loaded machine cannot trip them.
DownloadLimits quick_limits() {
  DownloadLimits l;
  l.connect_timeout = std::chrono::milliseconds(5000);
  l.stall_window = std::chrono::seconds(20);
  // Works together with the window: a transfer is aborted when it stays below this rate for a
  // whole stall_window.
  l.stall_min_bytes_per_second = 1024;
  return l;
}

// A short stall window; long enough that a loaded machine still delivers the response head in it.
DownloadLimits stall_limits(std::chrono::milliseconds window) {
  // The floor of 1024 bytes per second stays; the window alone changes.
  DownloadLimits l = quick_limits();
  l.stall_window = window;
  return l;
}

struct Outcome {
  Result<fs::path> result;
  std::string out;  // standard output during the call
};

// Each test gets a fresh folder and server of its own. The assets folder is just a path here and
// is not created, so a test can tell whether ensure_asset made it.
class EnsureAsset : public ::testing::Test {
 protected:
  void SetUp() override {
    // Downloads take the client's defaults, proxies included: keep the loopback server direct.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      // Both spellings are unset, since names that differ in case are different variables outside
      // Windows. The proxy test sets its own variable after this has run.
      test_env::set(v, std::nullopt);
    }
  }

  AssetSpec spec_for(const std::string& name, std::string_view content, uint64_t max_bytes = 1 << 20) {
    // The digest is taken from the content the test calls genuine. What a folder or route really
    // holds may differ, which is how corrupt copies and wrong downloads are set up.
    return AssetSpec{name, server.url("/files/" + name), sha256_hex(content), max_bytes};
  }

  Outcome ensure(const AssetSpec& spec, std::vector<fs::path> search = {}, DownloadLimits limits = quick_limits()) {
    ::testing::internal::CaptureStdout();
    // assets is read at the moment of the call, so a test may point it elsewhere first.
    Result<fs::path> r = run(ensure_asset(assets, std::move(search), spec, limits));
    return {std::move(r), ::testing::internal::GetCapturedStdout()};
  }

  // Success gets a text of its own, so a comparison with an expected error also fails when no
  // error came.
  std::string error_of(const Outcome& o) { return o.result ? std::string("<ok>") : o.result.error().text; }

  TempDir home;
  // Initialised from home, which therefore has to be declared above it.
  fs::path assets = home / "assets";
  HttpServer server;
};

TEST_F(EnsureAsset, VerifiedTargetInPlaceIsReturnedSilentlyWithoutNetwork) {
  const std::string content = "model bytes";
  write_file(assets / "m.bin", content);
  Outcome o = ensure(spec_for("m.bin", content));
  ASSERT_TRUE(o.result) << error_of(o);
  EXPECT_EQ(*o.result, assets / "m.bin");
  EXPECT_EQ(o.out, "");
  // No route exists for the file either, so a needless download would fail the call as well as
  // show up here.
  EXPECT_TRUE(server.requests().empty());
}

// ---- the verified record beside a file ----

std::string record_line(std::string_view digest, const platform::FileIdentity& id) {
  // Nine fields parted by blanks: a tag, the digest, size, device and inode, then modification and
  // change time, each as seconds and nanoseconds. Tests compare this line byte for byte with the
  // record on disk and also write it themselves, so it has to follow the format that ensure_asset
  // uses.
  return "corvana-verified-1 " + std::string(digest) + " " + std::to_string(id.size) + " " + std::to_string(id.device) +
         " " + std::to_string(id.inode) + " " + std::to_string(id.mtime_sec) + " " + std::to_string(id.mtime_nsec) + " " +
         std::to_string(id.ctime_sec) + " " + std::to_string(id.ctime_nsec) + "\n";
}

// Waits until a change made now gets a later change time than `id` has: the file system's clock
// moves in ticks, and a change within the tick of the last one would leave the change time as it was.
void wait_for_a_later_change_time(const fs::path& dir, const platform::FileIdentity& id) {
  // With 1 ms of sleep a round, this waits at least 5 seconds before it gives up.
  for (int i = 0; i < 5000; ++i) {
    // The probe is made anew in each round. Callers pass home, which shares a file system with
    // assets but keeps the probe out of the assets folder.
    write_file(dir / "clock-probe", "x");
    const auto probe = platform::file_identity(dir / "clock-probe");
    fs::remove(dir / "clock-probe");
    ASSERT_TRUE(probe.has_value());
    // Tied values compare seconds first and nanoseconds only when the seconds are equal, so 11 s 0
    // ns is later than 10 s 999 ns.
    if (std::tie(probe->ctime_sec, probe->ctime_nsec) > std::tie(id.ctime_sec, id.ctime_nsec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the file system's clock did not move";
}

TEST_F(EnsureAsset, VerifiedFileGetsARecordThatAMatchingFileIsTrustedByWithoutBeingRead) {
  const std::string content = "model bytes";
  const AssetSpec spec = spec_for("m.bin", content);
  write_file(assets / "m.bin", content);
  ASSERT_TRUE(ensure(spec).result);
  const auto id = platform::file_identity(assets / "m.bin");
  ASSERT_TRUE(id.has_value());
  // A file that was already in place gets its record too, once its digest has been checked.
  EXPECT_EQ(read_file(assets / "m.bin.verified"), record_line(spec.sha256, *id));

  // Other bytes under a record that matches the file: only a start that does not read the file
  // takes them for the pinned ones.
  wait_for_a_later_change_time(home.path(), *id);
  write_file(assets / "m.bin", "other bytes");
  const auto changed = platform::file_identity(assets / "m.bin");
  ASSERT_TRUE(changed.has_value());
  // Pairs the pinned digest with the identity of the changed file. Hashing would now give another
  // digest, and there is no route to download from, so the call can succeed only by going by the
  // record.
  write_file(assets / "m.bin.verified", record_line(spec.sha256, *changed));
  Outcome o = ensure(spec);
  ASSERT_TRUE(o.result) << error_of(o);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(read_file(assets / "m.bin"), "other bytes");
}

TEST_F(EnsureAsset, FileIsHashedAgainWhenItOrItsRecordNoLongerMatch) {
  const std::string content = "model bytes";
  const std::string wrong = "MODEL BYTES";  // the same size
  const AssetSpec spec = spec_for("m.bin", content);
  server.route("/files/m.bin", Reply{.body = content});
  // Each change is applied to a file that was verified just before. Different bytes have to be
  // fetched again; the same bytes under a record that no longer fits are hashed, kept and given a
  // new record. A copy renamed into place is of the second kind: it is another file with equal
  // content.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool downloads;  // the file in place no longer verifies
  };
  const fs::path file = assets / "m.bin";
  const fs::path record = assets / "m.bin.verified";
  const Case cases[] = {
      {"bytes rewritten in place, same size",
       [&] { std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << wrong; }, true},
      {"bytes rewritten and the modification time set back",
       [&] {
         const auto before = fs::last_write_time(file);
         // Opening for reading and writing does not truncate, so the same file is overwritten in
         // place. The temporary stream closes at the end of the statement, which puts the bytes on
         // disk before the time is set back.
         std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << wrong;
         // Setting the time back is itself a change to the file, so its change time moves on.
         // Size, inode and modification time are as before, which leaves the change time to give
         // the rewrite away.
         fs::last_write_time(file, before);
       },
       true},
      {"file replaced by a copy of itself", [&] { write_file(home / "copy", content); fs::rename(home / "copy", file); }, false},
      {"record of another digest", [&] {
         // The identity is right here, so the digest alone makes the record unfit.
         write_file(record, record_line(std::string(64, 'a'), *platform::file_identity(file)));
       }, false},
      {"record cut short", [&] { write_file(record, read_file(record).substr(0, 40)); }, false},
      {"record missing", [&] { fs::remove(record); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the record along with the file, so each case starts from a first verification.
    fs::remove_all(assets);
    write_file(file, content);
    ASSERT_TRUE(ensure(spec).result);
    const auto verified = platform::file_identity(file);
    ASSERT_TRUE(verified.has_value());
    // Without the wait, a quick rewrite could fall into the same clock tick, keep the old identity
    // and go unnoticed.
    wait_for_a_later_change_time(home.path(), *verified);
    c.change();
    // The server lives through all the cases and its request list keeps growing, so the count is
    // compared with this starting value.
    const size_t requests = server.requests().size();
    Outcome o = ensure(spec);
    ASSERT_TRUE(o.result) << error_of(o);
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(server.requests().size(), requests + (c.downloads ? 1 : 0));
    // Proven again: the record names the file as it is now.
    EXPECT_EQ(read_file(record), record_line(spec.sha256, *platform::file_identity(file)));
  }
}

TEST_F(EnsureAsset, UpperCasePinnedDigestMatches) {
  const std::string content = "model bytes";
  write_file(assets / "m.bin", content);
  AssetSpec spec = spec_for("m.bin", content);
  // toupper takes values in the range of unsigned char; a negative char passed directly would be
  // undefined behaviour.
  for (char& c : spec.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Outcome o = ensure(spec);
  ASSERT_TRUE(o.result) << error_of(o);
  EXPECT_EQ(o.out, "");
}

TEST_F(EnsureAsset, PinnedDigestOfWrongLengthFailsBeforeAnythingIsCreated) {
  // A SHA-256 digest has 64 hex digits, so one too few, one too many and none are refused. The
  // check comes before the assets folder is made.
  for (size_t len : {63u, 65u, 0u}) {
    SCOPED_TRACE(len);
    AssetSpec spec = spec_for("m.bin", "x");
    spec.sha256 = std::string(len, 'a');
    Outcome o = ensure(spec);
    EXPECT_EQ(error_of(o), "invalid pinned sha256 length for m.bin");
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(assets));
  }
}

TEST_F(EnsureAsset, RecordWithoutAddressFailsSilentlyLikeAFileThatCannotBeHad) {
  AssetSpec spec{"whisper-v1.8.3-blas-x64.zip", "", "", 35 << 20};
  Outcome o = ensure(spec);
  // Worded like a failed download, but without the Downloading line that a real attempt prints
  // first.
  EXPECT_EQ(error_of(o), "download whisper-v1.8.3-blas-x64.zip: no build of this file for this platform");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EnsureAsset, AssetsFolderThatCannotBeMadeFails) {
  write_file(home / "blocker", "a file where a folder should be");
  // A regular file cannot hold a folder, so creating the path below it fails.
  assets = home / "blocker" / "assets";
  Outcome o = ensure(spec_for("m.bin", "x"));
  EXPECT_EQ(error_of(o), "create cache dir: Not a directory");
}

TEST_F(EnsureAsset, SearchFoldersAreTriedInOrderAndCorruptCopiesPassedOver) {
  const std::string content = "the real model";
  TempDir s1, s2, s3;
  write_file(assets / "m.bin", "stale target");
  write_file(s1 / "m.bin", "corrupt copy");
  write_file(s2 / "m.bin", content);
  write_file(s3 / "m.bin", content);
  // The target fails its check, then the copy in s1, then comes a folder that does not exist; s2
  // is the first match, so s3 is not needed. The candidates passed over neither stop the search
  // nor print anything.
  Outcome o = ensure(spec_for("m.bin", content), {s1.path(), home / "missing", s2.path(), s3.path()});
  ASSERT_TRUE(o.result) << error_of(o);
  EXPECT_EQ(o.out, "[asset] Reused verified m.bin from " + rt::path_text(s2.path()) + "\n");
  EXPECT_EQ(read_file(assets / "m.bin"), content);
  // The copy's temporary is gone, and the new target has its record.
  EXPECT_EQ(tree(assets), (std::vector<std::string>{"m.bin", "m.bin.verified"}));
  EXPECT_EQ(read_file(s1 / "m.bin"), "corrupt copy");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EnsureAsset, FirstSearchFolderWinsWhenSeveralHoldVerifiedCopies) {
  const std::string content = "the real model";
  TempDir s1, s2;
  write_file(s1 / "m.bin", content);
  write_file(s2 / "m.bin", content);
  Outcome o = ensure(spec_for("m.bin", content), {s1.path(), s2.path()});
  ASSERT_TRUE(o.result) << error_of(o);
  EXPECT_EQ(o.out, "[asset] Reused verified m.bin from " + rt::path_text(s1.path()) + "\n");
}

TEST_F(EnsureAsset, FailedCopyOfVerifiedCopyStopsWithoutDownloadingAndLeavesNoTemporary) {
  const std::string content = "the real model";
  TempDir s1, s2;
  write_file(s1 / "m.bin", content);
  write_file(s2 / "m.bin", content);
  // A folder squats on the copy temporary's name, so the copy cannot be created.
  fs::create_directories(assets / "m.copy.tmp" / "inside");
  // Once a candidate has passed its digest, trouble with writing the copy ends the call: s2 is not
  // tried although it holds good bytes, and nothing is downloaded.
  Outcome o = ensure(spec_for("m.bin", content), {s1.path(), s2.path()});
  EXPECT_EQ(error_of(o), "copy cached m.bin: " + file_on_folder_text());
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(server.requests().empty());
  // The temporary's name replaces the extension, m.bin giving m.copy.tmp. The folder that was in
  // the way is left as it was.
  EXPECT_EQ(tree(assets), (std::vector<std::string>{"m.copy.tmp/", "m.copy.tmp/inside/"}));
}

TEST_F(EnsureAsset, FailedRenameOfCopyRemovesTheTemporary) {
  const std::string content = "the real model";
  TempDir s1;
  write_file(s1 / "m.bin", content);
  fs::create_directories(assets / "m.bin" / "inside");  // a folder where the target goes
  // The copy itself succeeds here and the move onto the folder's name fails, so a complete
  // temporary exists that has to be removed. The word cached in the error marks the copy route.
  Outcome o = ensure(spec_for("m.bin", content), {s1.path()});
  EXPECT_EQ(error_of(o), "rename cached m.bin: Is a directory");
  EXPECT_EQ(tree(assets), (std::vector<std::string>{"m.bin/", "m.bin/inside/"}));
}

TEST(CopyIntoPlace, BytesThatNoLongerMatchTheDigestNeverTakeTheFinalName) {
  // The copy is checked against the digest of the bytes it actually copied: a candidate that
  // changed after it was verified is refused.
  TempDir dir;
  write_file(dir / "cache" / "m.bin", "changed after the check");
  write_file(dir / "assets" / "m.bin", "older target");
  Status s = copy_into_place(dir / "cache" / "m.bin", dir / "assets" / "m.bin", sha256_hex("what was verified"), "m.bin");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "copy cached m.bin: SHA-256 mismatch, got " + sha256_hex("changed after the check"));
  // The digest is compared before the rename, so the older target is not touched.
  EXPECT_EQ(read_file(dir / "assets" / "m.bin"), "older target");
  EXPECT_EQ(tree(dir / "assets"), std::vector<std::string>{"m.bin"});
}

TEST(CopyIntoPlace, MatchingBytesReplaceTheTarget) {
  TempDir dir;
  write_file(dir / "cache" / "m.tar.bz2", "archive");
  write_file(dir / "assets" / "m.tar.bz2", "stale");
  Status s = copy_into_place(dir / "cache" / "m.tar.bz2", dir / "assets" / "m.tar.bz2", sha256_hex("archive"), "m.tar.bz2");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(read_file(dir / "assets" / "m.tar.bz2"), "archive");
  // copy_into_place itself writes no record beside the target; one appears when the file comes
  // through ensure_asset.
  EXPECT_EQ(tree(dir / "assets"), std::vector<std::string>{"m.tar.bz2"});
}

TEST_F(EnsureAsset, DownloadIsVerifiedAndMovedIntoPlace) {
  // Decimal megabytes: 2,760,000 bytes are 2.8 MB (and would be 2.6 in MiB).
  const std::string content(2'760'000, 'z');
  server.route("/files/ggml-base-q5_1.bin", Reply{.body = content});
  // The cap is raised to 100 << 20, or 104857600 bytes, because spec_for's default of 1 << 20, or
  // 1048576, would refuse this body.
  Outcome o = ensure(spec_for("ggml-base-q5_1.bin", content, 100 << 20));
  ASSERT_TRUE(o.result) << error_of(o);
  EXPECT_EQ(o.out, "[asset] Downloading ggml-base-q5_1.bin ...\n[asset] Verified ggml-base-q5_1.bin (2.8 MB)\n");
  EXPECT_EQ(tree(assets), (std::vector<std::string>{"ggml-base-q5_1.bin", "ggml-base-q5_1.bin.verified"}));
  EXPECT_EQ(fs::file_size(assets / "ggml-base-q5_1.bin"), content.size());
  // One request is expected in all: no separate query for the size and no second try.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /files/ggml-base-q5_1.bin"});
  EXPECT_EQ(server.last_user_agent(), "Corvana/3.0");
}

TEST_F(EnsureAsset, EmptyFileDownloadsLikeAnyOther) {
  server.route("/files/empty.txt", Reply{.body = ""});
  Outcome o = ensure(spec_for("empty.txt", ""));
  ASSERT_TRUE(o.result) << error_of(o);
  EXPECT_EQ(o.out, "[asset] Downloading empty.txt ...\n[asset] Verified empty.txt (0.0 MB)\n");
  EXPECT_EQ(tree(assets), (std::vector<std::string>{"empty.txt", "empty.txt.verified"}));
}

TEST_F(EnsureAsset, CorruptTargetIsReplacedByTheDownload) {
  const std::string content = "fresh";
  write_file(assets / "m.bin", "corrupt");
  server.route("/files/m.bin", Reply{.body = content});
  Outcome o = ensure(spec_for("m.bin", content));
  ASSERT_TRUE(o.result) << error_of(o);
  EXPECT_EQ(read_file(assets / "m.bin"), content);
}

TEST_F(EnsureAsset, RedirectIsFollowed) {
  const std::string content = "moved model";
  // The redirect carries a body of its own, which has to be dropped: had it been saved or hashed,
  // the digest would not match.
  server.route("/files/m.bin", Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/real/m.bin"}},
                                     .body = "redirect body that is not the file"});
  server.route("/real/m.bin", Reply{.body = content});
  Outcome o = ensure(spec_for("m.bin", content));
  ASSERT_TRUE(o.result) << error_of(o);
  EXPECT_EQ(read_file(assets / "m.bin"), content);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /files/m.bin", "GET /real/m.bin"}));
}

TEST_F(EnsureAsset, StaleDownloadTemporaryIsEmptiedAndRewritten) {
  const std::string content = "short";
  // The leftover is longer than the new file. Without emptying it, the 5 new bytes would be
  // followed by 9995 old ones and the digest would be wrong.
  write_file(assets / "m.download.part", std::string(10000, 'x'));
  server.route("/files/m.bin", Reply{.body = content});
  Outcome o = ensure(spec_for("m.bin", content));
  ASSERT_TRUE(o.result) << error_of(o);
  EXPECT_EQ(read_file(assets / "m.bin"), content);
  EXPECT_EQ(tree(assets), (std::vector<std::string>{"m.bin", "m.bin.verified"}));
}

TEST_F(EnsureAsset, SizeCapAcceptsExactlyTheCapAndRefusesOneByteMore) {
  struct Case {
    const char* name;
    Reply::Framing framing;
    size_t body;
    std::optional<uint64_t> stated;
    std::string want;  // "" = success
  };
  // The digest fits the served body in each row, so the cap of 4096 alone decides. A stated length
  // above it gets one error text. Chunked replies and replies that end with the connection state
  // no length, so their bytes have to be counted as they arrive, and they get the other text.
  const Case cases[] = {
      {"stated length equal to the cap", Reply::Framing::content_length, 4096, {}, ""},
      {"stated length above the cap", Reply::Framing::content_length, 4097, {}, "download a.tar.bz2 exceeds size limit"},
      {"unstated length equal to the cap", Reply::Framing::chunked, 4096, {}, ""},
      {"unstated length above the cap", Reply::Framing::chunked, 4097, {}, "a.tar.bz2 exceeded max_bytes"},
      {"read to the end of the connection", Reply::Framing::close, 5000, {}, "a.tar.bz2 exceeded max_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the third row would find the first row's file, which has the same 4096 bytes,
    // and would not download.
    fs::remove_all(assets);
    const std::string content(c.body, 'b');
    server.route("/files/a.tar.bz2", Reply{.body = content, .framing = c.framing, .stated_length = c.stated});
    Outcome o = ensure(spec_for("a.tar.bz2", content, 4096));
    if (c.want.empty()) {
      ASSERT_TRUE(o.result) << error_of(o);
      EXPECT_EQ(tree(assets), (std::vector<std::string>{"a.tar.bz2", "a.tar.bz2.verified"}));
    } else {
      EXPECT_EQ(error_of(o), c.want);
      // The line is printed before the size is known, so a refused file shows it too, but no
      // Verified line follows.
      EXPECT_EQ(o.out, "[asset] Downloading a.tar.bz2 ...\n");
      EXPECT_TRUE(tree(assets).empty()) << ::testing::PrintToString(tree(assets));
    }
  }
}

TEST_F(EnsureAsset, DigestMismatchReportsTheComputedDigestAndKeepsTheOlderTarget) {
  write_file(assets / "m.bin", "older target");
  server.route("/files/m.bin", Reply{.body = "tampered"});
  // Neither the older target nor the served bytes match this digest. The target survives all the
  // same, because the rename comes after the check, and it gets no record since it was not
  // verified.
  AssetSpec spec = spec_for("m.bin", "genuine");
  Outcome o = ensure(spec);
  EXPECT_EQ(error_of(o), "SHA-256 mismatch for m.bin: got " + sha256_hex("tampered"));
  EXPECT_EQ(o.out, "[asset] Downloading m.bin ...\n");
  EXPECT_EQ(read_file(assets / "m.bin"), "older target");
  EXPECT_EQ(tree(assets), std::vector<std::string>{"m.bin"});
}

TEST_F(EnsureAsset, StatusOutsideSuccessNamesItsReasonAndCreatesNoFile) {
  // The server sends the reason Whatever, so the expected words are derived from the status code,
  // with a fixed text for a code that has no name. 304 is no error status, but it brings no file
  // and so counts as a failure.
  const std::pair<int, std::string> cases[] = {{404, "download m.bin HTTP 404 Not Found"},
                                               {500, "download m.bin HTTP 500 Internal Server Error"},
                                               {599, "download m.bin HTTP 599 <unknown status code>"},
                                               {304, "download m.bin HTTP 304 Not Modified"}};
  for (const auto& [status, want] : cases) {
    SCOPED_TRACE(status);
    fs::remove_all(assets);
    // For 404 no route is set, as the server answers an unknown path that way.
    if (status != 404) server.route("/files/m.bin", Reply{.status = status, .reason = "Whatever", .body = "x"});
    Outcome o = ensure(spec_for("m.bin", "x"));
    EXPECT_EQ(error_of(o), want);
    EXPECT_TRUE(tree(assets).empty());
  }
}

TEST_F(EnsureAsset, RefusedConnectionFailsAsADownloadError) {
  AssetSpec spec = spec_for("m.bin", "x");
  {
    // This server ends with the block and gives up its port, so the later connection finds nobody
    // listening.
    HttpServer gone;
    spec.url = gone.url("/m.bin");
  }
  Outcome o = ensure(spec);
  const std::string e = error_of(o);
  EXPECT_TRUE(e.starts_with("download m.bin: ")) << e;
  // The wording after the prefix comes from below this code, so just its presence is checked and
  // not its text.
  EXPECT_NE(e, "download m.bin: ");
  EXPECT_TRUE(tree(assets).empty());
}

TEST_F(EnsureAsset, AddressThatDoesNotParseFailsLikeAFailedRequest) {
  AssetSpec spec = spec_for("m.bin", "x");
  // Downloads do not take this scheme. The error keeps the prefix of a failed request, so both
  // kinds of failure have the same form.
  spec.url = "ftp://example.invalid/m.bin";
  Outcome o = ensure(spec);
  EXPECT_TRUE(error_of(o).starts_with("download m.bin: ")) << error_of(o);
}

TEST_F(EnsureAsset, StallInTheBodyIsAbortedAsAStreamError) {
  const std::string content(100000, 's');
  // The head and 20000 of the 100000 bytes arrive, then nothing more. As the head was already
  // there, the error begins with stream and not with download, and the partial file is removed.
  server.route("/files/m.bin", Reply{.body = content, .stall_after = 20000});
  Outcome o = ensure(spec_for("m.bin", content), {}, stall_limits(std::chrono::milliseconds(1000)));
  EXPECT_EQ(error_of(o), "stream m.bin: Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds");
  EXPECT_EQ(o.out, "[asset] Downloading m.bin ...\n");
  EXPECT_TRUE(tree(assets).empty());
}

TEST_F(EnsureAsset, SilenceBeforeTheResponseHeadIsAbortedAsADownloadError) {
  server.route("/files/m.bin", Reply{.body = "x", .delay_head = std::chrono::milliseconds(20000)});
  DownloadLimits limits = stall_limits(std::chrono::milliseconds(300));
  // Nothing at all arrives for 20 seconds, so even the lowest floor is missed within the 300 ms
  // window. The error names the limits in force: this window is given in milliseconds, whereas
  // 1000 ms reads as 1 seconds in the test above.
  limits.stall_min_bytes_per_second = 1;
  Outcome o = ensure(spec_for("m.bin", "x"), {}, limits);
  EXPECT_EQ(error_of(o), "download m.bin: Operation too slow. Less than 1 bytes/sec transferred the last 300 milliseconds");
  EXPECT_TRUE(tree(assets).empty());
}

// Behind a proxy, users name it in the environment: downloads then ask the proxy for the address
// (whose host ".invalid" is never looked up: it names no host anywhere). An https address is asked
// for as a tunnel, which this proxy refuses. Lower-case names, which libcurl reads; Windows reads
// variable names without regard to case.
TEST_F(EnsureAsset, DownloadsGoThroughTheProxyTheEnvironmentNamesForTheAddress) {
  const std::string content = "through the proxy";
  // The loopback server plays the proxy. A client asks a proxy for a plain http file by its whole
  // address, so the route is that address and not just a path.
  server.route("http://files.invalid:8080/files/m.bin", Reply{.body = content});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* variable;
    const char* file;
    const char* url;
    const char* request;  // what the proxy is asked
    bool downloads;
  } cases[] = {
      {"http_proxy", "m.bin", "http://files.invalid:8080/files/m.bin", "GET http://files.invalid:8080/files/m.bin", true},
      {"https_proxy", "s.bin", "https://files.invalid/files/s.bin", "CONNECT files.invalid:443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // The variable is set for this one call and removed before the checks, so the next row runs
    // with its own variable alone.
    test_env::set(c.variable, proxy);
    const size_t before = server.requests().size();
    Outcome o = ensure(AssetSpec{c.file, c.url, sha256_hex(content), 1 << 20});
    test_env::set(c.variable, std::nullopt);
    EXPECT_EQ(o.result.has_value(), c.downloads) << error_of(o);
    if (o.result) {
      EXPECT_EQ(read_file(*o.result), content);
    }
    const auto requests = server.requests();
    // One more request means that the proxy was asked once: a refused tunnel is not tried again.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back(), c.request);
  }
}

// A child process started while a download runs must not inherit its connection.
TEST_F(EnsureAsset, TheDownloadConnectionIsCloseOnExec) {
#ifdef _WIN32
  GTEST_SKIP() << "close-on-exec is a flag of Linux descriptors";
#else
  // The server keeps the connection open a while before it answers, to be looked at meanwhile.
  server.route("/files/m.bin", Reply{.body = "x", .delay_head = std::chrono::milliseconds(3000)});
  // The call blocks until the delayed answer arrives, so it runs on another thread while this one
  // looks at the descriptors. Should a check end the test early, the future's destructor still
  // waits for that thread.
  auto download = std::async(std::launch::async, [&] { return ensure(spec_for("m.bin", "x")); });
  // A request seen by the server proves that the connection is open. The 3 seconds before its
  // answer are the time left for looking.
  for (int i = 0; i < 5000 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(server.requests().size(), 1u);

  // The client's end of the connection: the socket whose peer is the server's port.
  int connections = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // Entries in this folder are named by descriptor number.
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Descriptors that are not connected sockets fail getpeername and are skipped. An accepted
    // socket at the server's end has the client's port as its peer, so it is not counted either.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != server.port()) {
      continue;
    }
    ++connections;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // Without this count the test would pass if the loop had found no connection to check.
  EXPECT_EQ(connections, 1);
  EXPECT_TRUE(download.get().result.has_value());
#endif
}

TEST_F(EnsureAsset, SlowButSteadyDownloadOutlastingTheWindowIsNotAborted) {
  // Ten pieces 100 ms apart with a 400 ms window: every window sees data well above the floor.
  const std::string content(10 * 16 * 1024, 'q');
  server.route("/files/m.bin", Reply{.body = content, .piece_delay = std::chrono::milliseconds(100)});
  // Ten pieces of 16 KiB take about 1 second, more than two windows. That is about 160 KiB per
  // second against a floor of 1 KiB, so the limit acts on the rate and not on the total time.
  Outcome o = ensure(spec_for("m.bin", content), {}, stall_limits(std::chrono::milliseconds(400)));
  ASSERT_TRUE(o.result) << error_of(o);
  EXPECT_EQ(read_file(assets / "m.bin"), content);
}

TEST_F(EnsureAsset, TemporaryThatCannotBeCreatedFails) {
  fs::create_directories(assets / "m.download.part" / "inside");
  // The server would answer normally, so the failure comes from the temporary's name,
  // m.download.part, being taken by a folder.
  server.route("/files/m.bin", Reply{.body = "x"});
  Outcome o = ensure(spec_for("m.bin", "x"));
  EXPECT_EQ(error_of(o), "create tmp: " + file_on_folder_text());
}

TEST_F(EnsureAsset, FailedFinalRenameRemovesTheDownloadTemporary) {
  fs::create_directories(assets / "m.bin" / "inside");
  server.route("/files/m.bin", Reply{.body = "x"});
  Outcome o = ensure(spec_for("m.bin", "x"));
  // Lacks the word cached that a failed move of a copied file carries, so the text tells which
  // route the file took.
  EXPECT_EQ(error_of(o), "rename m.bin: Is a directory");
  EXPECT_EQ(tree(assets), (std::vector<std::string>{"m.bin/", "m.bin/inside/"}));
}

TEST(VerifyFileSha256, OnlyAReadableFileWithTheSameDigestPasses) {
  TempDir dir;
  write_file(dir / "f", "abc");
  const std::string good = sha256_hex("abc");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_file_sha256(dir / "f", good));
  EXPECT_TRUE(verify_file_sha256(dir / "f", upper));
  // A digest cut to 63 or stretched to 65 characters must not pass on the strength of the part
  // that agrees.
  EXPECT_FALSE(verify_file_sha256(dir / "f", good.substr(1)));
  EXPECT_FALSE(verify_file_sha256(dir / "f", good + "0"));
  EXPECT_FALSE(verify_file_sha256(dir / "f", sha256_hex("abd")));
  EXPECT_FALSE(verify_file_sha256(dir / "missing", good));
  EXPECT_FALSE(verify_file_sha256(dir.path(), sha256_hex("")));
  // This is the well-known SHA-256 digest of abc. It ties sha256_hex to the standard, so the
  // checks above do not merely compare the function with itself.
  EXPECT_EQ(good, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace corvana::assets
