// Figures for the provisioning goals:
//  1. verify_file_sha256 on a 100 MB file, side by side with sha256sum on the same file (warm cache).
//  2. Starts with every file in place, engines started by stand-ins that are ready at once:
//     a) with small files (the plan's own work: checks, records, no unpacking);
//     b) with files of the real published sizes on the Linux CPU path: the first start hashes every
//        file (963 MB) and writes the verified records, each later start trusts the records.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "asr/whisper_engine.h"
#include "asr/zipformer_engine.h"
#include "assets/provisioning.h"
#include "assets/sha256.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace corvana;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write_random(const fs::path& p, uint64_t bytes, uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 16);
  while (bytes > 0) {
    for (auto& w : block) w = rng();
    const uint64_t n = std::min<uint64_t>(bytes, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

std::string file_digest(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 16);
  assets::Sha256 sha;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    sha.update({buf.data(), static_cast<size_t>(in.gcount())});
  }
  return sha.finish_hex();
}

void sha256_side_by_side(const fs::path& dir) {
  const fs::path file = dir / "hundred_mb.bin";
  constexpr uint64_t kBytes = 100'000'000;
  write_random(file, kBytes, 1);
  const std::string digest = file_digest(file);  // also warms the page cache
  std::vector<double> ours, theirs;
  for (int i = 0; i < 7; ++i) {
    auto t0 = Clock::now();
    if (!assets::verify_file_sha256(file, digest)) std::abort();
    ours.push_back(ms_since(t0));
    t0 = Clock::now();
    if (std::system(("sha256sum '" + file.string() + "' > /dev/null").c_str()) != 0) std::abort();
    theirs.push_back(ms_since(t0));
  }
  const double a = median(ours), b = median(theirs);
  std::printf("sha256 100 MB: verify_file_sha256 %.1f ms (%.0f MB/s), sha256sum %.1f ms (%.0f MB/s): %.0f%% of sha256sum's speed (goal >= 80%%)\n",
              a, kBytes / 1e3 / a, b, kBytes / 1e3 / b, 100.0 * b / a);
  fs::remove(file);
}

// Stand-in engines that are ready at once, so only provisioning's own time is measured.
asio::awaitable<Result<std::shared_ptr<asr::ZipformerEngine>>> zipformer(assets::ZipformerStart) {
  co_return std::make_shared<asr::ZipformerEngine>();
}
asio::awaitable<Result<std::shared_ptr<asr::WhisperEngine>>> whisper(assets::WhisperStart s) {
  auto e = std::make_shared<asr::WhisperEngine>();
  e->model_label = asr::whisper_model_label(s.model_path);
  e->backend = s.backend;
  co_return e;
}
asio::awaitable<Result<std::shared_ptr<nmt::NmtEngine>>> translation(assets::NmtStart s) {
  auto e = std::make_shared<nmt::NmtEngine>();
  e->backend = s.label;
  co_return e;
}

// A data folder as a previous start leaves it: every asset of the Linux CPU path verified in
// place, every runtime unpacked. `real_sizes` gives the files their published sizes.
assets::ProvisioningPlan installed_home(const fs::path& home, bool real_sizes) {
  assets::ProvisioningPlan plan;
  plan.paths = {home, home / "assets", home / "runtimes", home / "logs"};
  plan.assets = assets::linux_asset_table();
  plan.threads = 4;
  plan.vulkan_present = [] { return true; };
  plan.starters = {zipformer, whisper, translation};
  plan.hardware.cpu_logical_cores = 8;
  uint32_t seed = 10;
  // Sizes of the published files; the digests are those of the stand-in bytes.
  const std::pair<assets::AssetSpec*, uint64_t> files[] = {
      {&plan.assets.sherpa_runtime, 25289904},     {&plan.assets.zipformer_model, 26442384},
      {&plan.assets.whisper_cpu_runtime, 9497583}, {&plan.assets.whisper_base_model, 59707625},
      {&plan.assets.gemma_model, 806058240},       {&plan.assets.llama_vulkan_runtime, 37325974}};
  for (auto [spec, size] : files) {
    const fs::path p = plan.paths.assets / spec->file_name;
    write_random(p, real_sizes ? size : 4096, seed++);
    spec->sha256 = file_digest(p);
  }
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  touch(plan.paths.runtimes / plan.assets.sherpa_marker);
  touch(plan.paths.runtimes / plan.assets.zipformer_marker);
  touch(plan.paths.runtimes / "whisper-blas" / "whisper-server");
  touch(plan.paths.runtimes / "llama-vulkan" / "llama-server");
  fs::create_directories(plan.paths.logs);
  return plan;
}

// Runs the plan with standard output captured; yields the wall time and the text printed.
std::pair<double, std::string> timed_start(assets::ProvisioningPlan plan, const fs::path& capture) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, STDOUT_FILENO);
  asio::io_context io;
  const auto t0 = Clock::now();
  auto done = asio::co_spawn(io, assets::run_provisioning(std::move(plan)), asio::use_future);
  io.run();
  done.get();
  const double ms = ms_since(t0);
  dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(capture);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {ms, text};
}

void second_start(const fs::path& dir, bool real_sizes) {
  const fs::path home = dir / (real_sizes ? "home_real" : "home_small");
  const assets::ProvisioningPlan plan = installed_home(home, real_sizes);
  // The files were just written: drop nothing from the page cache, as a second start on a desktop
  // usually finds them there too; the first start is the one that reads them.
  auto [first_ms, first_text] = timed_start(plan, dir / "stdout.txt");
  std::vector<double> times;
  std::string printed;
  for (int i = 0; i < 15; ++i) {
    auto [ms, text] = timed_start(plan, dir / "stdout.txt");
    times.push_back(ms);
    printed = text;
  }
  const bool download_line = printed.find("[asset]") != std::string::npos;
  const char* what = real_sizes ? "published file sizes (963 MB)" : "small files";
  std::printf("first start, %s: provisioning %.1f ms (every file hashed, records written)\n", what, first_ms);
  std::printf("second start, %s: provisioning %.1f ms median of %zu, max %.1f ms (goal <= 50 ms); download lines: %s\n",
              what, median(times), times.size(), *std::max_element(times.begin(), times.end()),
              download_line ? "yes" : "none");
  fs::remove_all(home);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("corvana_bench_assets_" + std::to_string(getpid()));
  fs::create_directories(dir);
  sha256_side_by_side(dir);
  second_start(dir, false);
  second_start(dir, true);
  fs::remove_all(dir);
  return 0;
}
