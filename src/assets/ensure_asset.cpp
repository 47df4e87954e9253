/*
 * Makes a pinned file available by trying the cheapest source first: the file already in place,
 * then a copy from a search folder, then a download. Both ways of bringing in a new file write to
 * a temporary beside the target, check the digest of the bytes that passed through, and rename
 * only on a match. The verified record is written after the rename, because it describes the file
 * under its final name.
 */
#include "assets/ensure_asset.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <system_error>
#include <vector>

#include "assets/sha256.h"
#include "assets/temp_file_guard.h"
#include "assets/verified_record.h"
#include "platform/file.h"
#include "runtime/console.h"
#include "runtime/task.h"
#include "runtime/text.h"

namespace corvana::assets {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Copies `from` to `to` (emptying `to` first) and yields the digest of the bytes copied.
Result<std::string> copy_hashing(const fs::path& from, const fs::path& to) {
  auto in = platform::File::open_read(from);
  if (!in) return make_error(in.error().message());
  // The source is opened first, so a source that cannot be read leaves the destination as it was.
  auto out = platform::File::create(to);
  if (!out) return make_error(out.error().message());
  std::vector<char> buffer(64 * 1024);
  Sha256 sha;
  std::error_code failed;
  for (;;) {
    auto n = in->read(buffer);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    sha.update({buffer.data(), *n});
    if (auto w = out->write_all({buffer.data(), *n}); !w) {
      failed = w.error();
      break;
    }
  }
  // A write error may surface only on closing, so that result counts too, but an earlier error is
  // the one reported.
  if (auto closed = out->close(); !closed && !failed) failed = closed.error();
  if (failed) return make_error(failed.message());
  return Result<std::string>(boost::system::in_place_value, sha.finish_hex());
}

bool regular_file_at(const fs::path& p) {
  // The error code overload does not throw, so a missing or unreadable folder simply counts as "no
  // file here".
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Decimal megabytes, not MiB: 12,340,000 bytes give "12.3".
std::string megabytes(uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1'000'000.0);
  return text;
}

}  // namespace

Status copy_into_place(const fs::path& from, const fs::path& target, std::string_view expected_sha256,
                       std::string_view file_name) {
  const std::string name(file_name);
  const fs::path temp = with_extension(target, "copy.tmp");
  // In place before the copy starts, so a half-written temporary is removed as well.
  TempFileGuard guard(temp);
  Result<std::string> copied = copy_hashing(from, temp);
  if (!copied) return make_error("copy cached " + name + ": " + copied.error().text);
  if (!digest_matches(*copied, expected_sha256)) {
    return make_error("copy cached " + name + ": SHA-256 mismatch, got " + *copied);
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) return make_error("rename cached " + name + ": " + ec.message());
  guard.disarm();
  return {};
}

// The parameters are taken by value because they must live in the coroutine's frame while it is
// suspended, when the caller's own objects may be gone.
asio::awaitable<Result<fs::path>> ensure_asset(fs::path assets_dir, std::vector<fs::path> search_dirs, AssetSpec spec,
                                               DownloadLimits limits) {
  if (spec.url.empty()) co_return make_error("download " + spec.file_name + ": no build of this file for this platform");
  // A digest of any other length could never match, so this stops before a large download is
  // wasted.
  if (spec.sha256.size() != 64) co_return make_error("invalid pinned sha256 length for " + spec.file_name);

  std::error_code ec;
  fs::create_directories(assets_dir, ec);
  if (ec) co_return make_error("create cache dir: " + ec.message());

  const fs::path target = assets_dir / spec.file_name;
  if (verify_in_place(target, spec.sha256)) co_return Result<fs::path>(boost::system::in_place_value, target);

  for (const fs::path& dir : search_dirs) {
    const fs::path candidate = dir / spec.file_name;
    // The cheap file test spares hashing where there is nothing to read; a copy with the wrong
    // digest is passed over and the next folder is tried.
    if (!regular_file_at(candidate) || !verify_file_sha256(candidate, spec.sha256)) continue;

    // Once a candidate has verified, a failed copy ends the call; neither the remaining folders
    // nor the download are tried.
    if (auto s = copy_into_place(candidate, target, spec.sha256, spec.file_name); !s) co_return s.error();
    remember_verified(target, spec.sha256);
    console::out("[asset] Reused verified " + spec.file_name + " from " + rt::path_text(dir));
    co_return Result<fs::path>(boost::system::in_place_value, target);
  }

  console::out("[asset] Downloading " + spec.file_name + " ...");
  const fs::path temp = with_extension(target, "download.part");
  // Named first: temporaries inside a co_await expression are mishandled by some compilers.
  auto download = [spec, temp, target, limits] { return download_verified(spec, temp, target, limits); };
  auto transfer = rt::on_own_thread<Result<uint64_t>>(std::move(download));
  // The coroutine is suspended here until the transfer thread has finished, so the caller's thread
  // stays free for other work.
  Result<uint64_t> got = co_await std::move(transfer);
  if (!got) co_return got.error();
  remember_verified(target, spec.sha256);
  console::out("[asset] Verified " + spec.file_name + " (" + megabytes(*got) + " MB)");
  co_return Result<fs::path>(boost::system::in_place_value, target);
}

}  // namespace corvana::assets
