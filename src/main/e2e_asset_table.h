// End-to-end test builds only: an asset table read from a file, so the binary provisions stand-in
// engines served from a local server instead of the pinned downloads.
#pragma once

#include <filesystem>

#include "assets/asset_table.h"
#include "runtime/result.h"

namespace corvana {

// The file holds one JSON object with a member per table entry, each
// {"file_name": ..., "url": ..., "sha256": ..., "max_bytes": ...}, plus "sherpa_marker" and "zipformer_marker".
[[nodiscard]] Result<assets::AssetTable> read_asset_table_file(const std::filesystem::path& path);

}  // namespace corvana
