// Makes one pinned file present and proven in the assets folder.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assets/asset_table.h"
#include "assets/download.h"
#include "runtime/result.h"

namespace corvana::assets {

// Copies the verified search-folder copy `from` over `target` through the copy temporary beside it
// (the target's extension replaced by "copy.tmp"). The bytes are hashed as they are copied and the
// temporary takes the final name only when their digest still equals `expected_sha256`, so a file
// that changed after it was checked is never accepted. The temporary is removed on every failure.
// Errors: "copy cached {file_name}: {}", "rename cached {file_name}: {}". Blocking.
[[nodiscard]] Status copy_into_place(const std::filesystem::path& from, const std::filesystem::path& target,
                                     std::string_view expected_sha256, std::string_view file_name);

// Yields assets_dir / spec.file_name, whose digest matched spec.sha256 when it was last read:
// the file in place when it verifies (no line printed; a file whose verified record still matches
// it is not read at all, see verified_record.h); else a verified copy from the first
// search folder that holds one, hashed again while it is copied ("[asset] Reused verified {} from {}");
// else a download ("[asset] Downloading {} ...", then "[asset] Verified {} ({:.1} MB)").
// Nothing half-written ever carries the final name, and every temporary is removed on failure.
// A file copied or downloaded into place gets its verified record.
// The error is the exact text the caller reports. A record without an address fails before any
// line is printed, as a file that cannot be had.
// Calls must not overlap for the same assets folder. The download runs on a thread of its own
// and is awaited; the hashing and copying of files already on disk run on the caller's thread.
[[nodiscard]] boost::asio::awaitable<Result<std::filesystem::path>> ensure_asset(
    std::filesystem::path assets_dir, std::vector<std::filesystem::path> search_dirs, AssetSpec spec,
    DownloadLimits limits = {});

}  // namespace corvana::assets
