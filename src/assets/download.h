// Fetching one pinned file over HTTP(S) into the assets folder.
#pragma once

#include <cstdint>
#include <filesystem>

#include "assets/asset_table.h"
#include "platform/http_get.h"
#include "runtime/result.h"

namespace corvana::assets {

// Limits that keep a dead network from holding start-up for ever.
using DownloadLimits = platform::HttpGetLimits;

// Downloads spec.url into `temp` with a running size cap, hashing as it arrives, flushes it to the
// disk, compares the digest with spec.sha256 and moves `temp` over `target`. Yields the number of
// bytes received. On failure `temp` does not exist (unless it existed before and the failure came
// before the response head was accepted) and `target` is untouched; the error is the exact text
// the caller reports. Blocking: run it off the runtime's threads. Thread-safe (no shared state).
[[nodiscard]] Result<uint64_t> download_verified(const AssetSpec& spec, const std::filesystem::path& temp,
                                                 const std::filesystem::path& target, const DownloadLimits& limits);

}  // namespace corvana::assets
