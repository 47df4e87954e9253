// Unpacking verified engine archives into the data folder's runtimes folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/result.h"

namespace corvana::assets {

// All installers are synchronous, print nothing and return the exact failure text. They skip their
// work when the result is already in place, never check a digest (the archive was verified before)
// and build into a stage folder beside the destination (its name with the extension "stage"),
// which replaces the old content only once it is complete; a failed build leaves the stage folder,
// and the next install removes it first. Entries are created relative to the opened stage folder
// without following links. A symbolic link whose target is a plain file name in its own folder is
// installed as a copy of that file; every other link or special entry is refused.
// Callers must not run two installers on the same destination at once.

// Unpacks a bzip2-compressed tar archive whole into `dest_dir`, unless `dest_dir / marker` (a
// relative path with forward slashes) already exists. Yields that marker path.
[[nodiscard]] Result<std::filesystem::path> extract_tar_bz2(const std::filesystem::path& archive,
                                                           const std::filesystem::path& dest_dir, std::string_view marker);

// Windows builds: the server program and the DLLs beside it (whisper), or the server program and
// every DLL of the archive, flattened (llama). Yield dest_dir / "whisper-server.exe" or "llama-server.exe".
[[nodiscard]] Result<std::filesystem::path> install_whisper_zip(const std::filesystem::path& archive,
                                                               const std::filesystem::path& dest_dir);
[[nodiscard]] Result<std::filesystem::path> install_llama_zip(const std::filesystem::path& archive,
                                                             const std::filesystem::path& dest_dir);

// Linux builds (.tar.gz), by the same selection rules with shared libraries (*.so, *.so.N...) in
// place of DLLs. Yield dest_dir / "whisper-server" or "llama-server".
[[nodiscard]] Result<std::filesystem::path> install_whisper_tar_gz(const std::filesystem::path& archive,
                                                                  const std::filesystem::path& dest_dir);
[[nodiscard]] Result<std::filesystem::path> install_llama_tar_gz(const std::filesystem::path& archive,
                                                                const std::filesystem::path& dest_dir);

// The installer that fits the archive's name: ".zip" for the Windows builds, else ".tar.gz".
[[nodiscard]] Result<std::filesystem::path> install_whisper_runtime(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& dest_dir);
[[nodiscard]] Result<std::filesystem::path> install_llama_runtime(const std::filesystem::path& archive,
                                                                 const std::filesystem::path& dest_dir);

}  // namespace corvana::assets
