/*
 * Holds the pinned downloads for Linux and Windows as two constant tables, and selects the one for
 * the platform being built. A record gives the local archive name, the address, the digest and a
 * size figure. The model records are defined once and initialise both tables, while the runtime
 * records and the server marker differ by platform. The local name need not match the last part of
 * the address, as the Windows CUDA record shows, so neither can be derived from the other.
 * Changing a download means changing its address and digest together.
 */
#include "assets/asset_table.h"

namespace corvana::assets {
namespace {

// Models are the same files on every platform.
const AssetSpec kZipformerModel{
    "sherpa-onnx-zipformer-vi-30M-int8-2026-02-09.tar.bz2",
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
    "sherpa-onnx-zipformer-vi-30M-int8-2026-02-09.tar.bz2",
    "da8b637947091829d7ee9eda23da2a4ec7caa399233a3f4e34eb719fb2ea6b9b", 45 * kMiB};
// The model records must stay above the tables that are initialised from them, because objects at
// namespace scope are initialised in order of definition within a file. The long hexadecimal part
// of the address is a repository commit: Hugging Face then serves that exact revision, so a later
// upload to the repository cannot put the file at odds with its digest.
const AssetSpec kWhisperTurboModel{
    "ggml-large-v3-turbo-q5_0.bin",
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/"
    "ggml-large-v3-turbo-q5_0.bin",
    "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 650 * kMiB};
// Comes from a different repository than the other two speech models in ggml form, so its commit
// is independent of theirs and changes separately.
const AssetSpec kPhoWhisperModel{
    "ggml-phowhisper-small-q5_0.bin",
    "https://huggingface.co/nhgpv11/PhoWhisper-ggml/resolve/fad94929a735f5ffc4cea919fe658cb5b2893942/"
    "ggml-phowhisper-small-q5_0.bin",
    "4ecf5391f52b62029284300ccbfdf9dd420c1af1b144acbb1be5d22e62e24496", 210 * kMiB};
// Shares its repository and commit with the turbo model, but each address spells the commit out;
// moving one record to a newer revision leaves the other where it is.
const AssetSpec kWhisperBaseModel{
    "ggml-base-q5_1.bin",
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/"
    "ggml-base-q5_1.bin",
    "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898", 100 * kMiB};
// GGUF is the file format that llama.cpp loads, so this model goes with the two llama runtimes in
// each table. It is shared because the format does not depend on the platform.
const AssetSpec kGemmaModel{
    "gemma-3-1b-it-Q4_K_M.gguf",
    "https://huggingface.co/ggml-org/gemma-3-1b-it-GGUF/resolve/f9c28bcd85737ffc5aef028638d3341d49869c27/"
    "gemma-3-1b-it-Q4_K_M.gguf",
    "8ccc5cd1f1b3602548715ae25a66ed73fd5dc68a210412eea643eb20eb75a135", 900 * kMiB};

// The folder in this path is the model archive's name without ".tar.bz2", so a new archive in
// kZipformerModel needs a matching change here. The sherpa_marker strings in the tables follow
// their runtime archives in the same way, version included. The file at the end of the path is the
// encoder that the engine names on its command line.
constexpr const char* kZipformerMarker = "sherpa-onnx-zipformer-vi-30M-int8-2026-02-09/encoder.int8.onnx";

// whisper.cpp publishes no CUDA or BLAS build for Linux. Those records have no address;
// provisioning skips a record without one (no download, no line) and takes the CPU fallbacks.
const AssetTable kLinux{
    .sherpa_runtime = {"sherpa-onnx-v2.0.1-linux-x64-shared-no-tts.tar.bz2",
                       "https://github.com/k2-fsa/sherpa-onnx/releases/download/v2.0.1/"
                       "sherpa-onnx-v2.0.1-linux-x64-shared-no-tts.tar.bz2",
                       "b3b095f619059d54914027ff38f8a0a132ea3bbc5df32a212a9743a8bd1467b2", 45 * kMiB},
    .zipformer_model = kZipformerModel,
    .whisper_cuda_runtime = {"whisper-v1.8.3-cuda12-x64.zip", "", "", 510 * kMiB},
    .whisper_turbo_model = kWhisperTurboModel,
    .phowhisper_model = kPhoWhisperModel,
    .whisper_blas_runtime = {"whisper-v1.8.3-blas-x64.zip", "", "", 35 * kMiB},
    .whisper_cpu_runtime = {"whisper-bin-ubuntu-x64.tar.gz",
                            "https://github.com/ggml-org/whisper.cpp/releases/download/v1.9.2/"
                            "whisper-bin-ubuntu-x64.tar.gz",
                            "46811a3ecf584307480a220b9ef5ff81b7b22dc41577cbc274ce3afc61f753b1", 30 * kMiB},
    .whisper_base_model = kWhisperBaseModel,
    .gemma_model = kGemmaModel,
    .llama_vulkan_runtime = {"llama-b12819-bin-ubuntu-vulkan-x64.tar.gz",
                             "https://github.com/ggml-org/llama.cpp/releases/download/b12819/"
                             "llama-b12819-bin-ubuntu-vulkan-x64.tar.gz",
                             "37f7a0528fbf586d59e2e703eefb6fd38b9e6d144797a45a91ac4ff8973b7f0c", 60 * kMiB},
    .llama_cpu_runtime = {"llama-b12202-bin-ubuntu-x64.tar.gz",
                          "https://github.com/ggml-org/llama.cpp/releases/download/b12202/"
                          "llama-b12202-bin-ubuntu-x64.tar.gz",
                          "9076cf9b2ce5b849384711e85b0c37d18c36b1475106c236941de2b6f0899a88", 45 * kMiB},
    .sherpa_marker = "sherpa-onnx-v2.0.1-linux-x64-shared-no-tts/bin/sherpa-onnx-offline-websocket-server",
    .zipformer_marker = kZipformerMarker,
};

// The Windows build keeps the names its users know; where the named release's digest is not
// known the nearest release with a known digest is pinned.
const AssetTable kWindows{
    .sherpa_runtime = {"sherpa-onnx-v2.0.3-win-x64-shared-MD-Release-no-tts.tar.bz2",
                       "https://github.com/k2-fsa/sherpa-onnx/releases/download/v2.0.3/"
                       "sherpa-onnx-v2.0.3-win-x64-shared-MD-Release-no-tts.tar.bz2",
                       "88adaac47d3b3fe5b341634fd17f8287340d1b99e23ba1b5a57ffc0a2a38d0bc", 45 * kMiB},
    .zipformer_model = kZipformerModel,
    .whisper_cuda_runtime = {"whisper-v1.8.3-cuda12-x64.zip",
                             "https://github.com/ggml-org/whisper.cpp/releases/download/v1.8.3/"
                             "whisper-cublas-12.4.0-bin-x64.zip",
                             "c12a563333d3c3707be70754dc0e87c1cb58aa6333a87055bbcf9b524488dfb0", 510 * kMiB},
    .whisper_turbo_model = kWhisperTurboModel,
    .phowhisper_model = kPhoWhisperModel,
    .whisper_blas_runtime = {"whisper-v1.9.2-blas-x64.zip",
                             "https://github.com/ggml-org/whisper.cpp/releases/download/v1.9.2/"
                             "whisper-blas-bin-x64.zip",
                             "ffe5b47ca8e53a7677949f23a9c4641bbec4eee8a5714c3d14b67bb8d7b24a78", 35 * kMiB},
    .whisper_cpu_runtime = {"whisper-v1.8.3-x64.zip",
                            "https://github.com/ggml-org/whisper.cpp/releases/download/v1.8.3/whisper-bin-x64.zip",
                            "d824b1e37599f882b396e73f1ee0bfd5d0529f700314c48311dcbd00b803321d", 30 * kMiB},
    .whisper_base_model = kWhisperBaseModel,
    .gemma_model = kGemmaModel,
    .llama_vulkan_runtime = {"llama-b12819-bin-win-vulkan-x64.zip",
                             "https://github.com/ggml-org/llama.cpp/releases/download/b12819/"
                             "llama-b12819-bin-win-vulkan-x64.zip",
                             "09f07d25ca830a2613d7b1ea8ee650a9e1e410114604aeda440bfbd5cd6c2984", 60 * kMiB},
    .llama_cpu_runtime = {"llama-b12810-bin-win-cpu-x64.zip",
                          "https://github.com/ggml-org/llama.cpp/releases/download/b12810/"
                          "llama-b12810-bin-win-cpu-x64.zip",
                          "845e25154ae4051659cf7363908a663cf15f99c57f8d5157d0f38f468acf660d", 45 * kMiB},
    .sherpa_marker = "sherpa-onnx-v2.0.3-win-x64-shared-MD-Release-no-tts/bin/sherpa-onnx-offline-websocket-server.exe",
    .zipformer_marker = kZipformerMarker,
};

}  // namespace

// Both tables are compiled on every platform, so either can be read anywhere, for example to
// compare them. The references point to constants that last for the whole run; callers own nothing
// and need no copy.
const AssetTable& linux_asset_table() { return kLinux; }
const AssetTable& windows_asset_table() { return kWindows; }

// The choice is made at compile time, so a program built for one system cannot switch tables at
// run time.
const AssetTable& pinned_asset_table() {
#ifdef _WIN32
  // _WIN32 is defined for 64-bit Windows targets too, so they also take this branch.
  return kWindows;
#else
  // Any target other than Windows lands here, not just Linux; another system would need its own
  // branch and table, because the runtime archives hold Linux programs.
  return kLinux;
#endif
}

}  // namespace corvana::assets
