#include "support/pulse_daemon.h"

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

#include "support/subprocess.h"

namespace corvana::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> client_env(const std::filesystem::path& dir) {
  return Subprocess::environment_with({{"XDG_RUNTIME_DIR", dir.string()}, {"PULSE_SERVER", std::nullopt}});
}

std::filesystem::path fresh_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvana-pulse-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

void put_le(std::ofstream& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

PulseDaemon::PulseDaemon(Sink sink) : dir_(fresh_dir()) {
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_dir_ = old;
  auto env = Subprocess::environment_with(
      {{"XDG_RUNTIME_DIR", dir_.string()}, {"HOME", dir_.string()}, {"PULSE_SERVER", std::nullopt}});
  Subprocess daemon({"/usr/bin/pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                     "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=spk",
                     "--load=module-null-source source_name=micnull"},
                    env);
  if (daemon.wait_exit(20s) != 0) {
    error_ = "pulseaudio did not start";
    for (auto& l : daemon.stderr_lines()) error_ += "\n" + l;
    return;
  }
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  ::unsetenv("PULSE_SERVER");

  if (sink == Sink::rendering && !keep_rendering("spk")) error_ = "the monitor of the null sink delivered nothing";
}

bool PulseDaemon::keep_rendering(const std::string& sink) {
  const auto heard = dir_ / (sink + ".monitor.raw");
  listeners_.push_back(std::make_unique<Subprocess>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "exec /usr/bin/parec -d '" + sink + ".monitor' --latency-msec=20 --format=s16le "
                               "--rate=8000 --channels=1 > '" + heard.string() + "'"},
      client_env(dir_)));
  // The sink leaves its first long block within about 2 s.
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::error_code ec;
  while (std::filesystem::file_size(heard, ec) == 0 || ec) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::optional<std::string> PulseDaemon::add_sink(const std::string& name) {
  auto index = load_module("module-null-sink", {"sink_name=" + name});
  if (!index || !keep_rendering(name)) return std::nullopt;
  return index;
}

PulseDaemon::~PulseDaemon() {
  listeners_.clear();
  Subprocess kill({"/usr/bin/pulseaudio", "-k"}, client_env(dir_));
  (void)kill.wait_exit(10s);
  if (saved_runtime_dir_) {
    ::setenv("XDG_RUNTIME_DIR", saved_runtime_dir_->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int PulseDaemon::run(std::vector<std::string> argv, std::string* output) const {
  Subprocess p(std::move(argv), client_env(dir_));
  auto code = p.wait_exit(30s);
  if (output) {
    output->clear();
    for (auto& l : p.stdout_lines()) output->append(l).append("\n");
  }
  return code ? *code : -1;
}

std::optional<std::string> PulseDaemon::load_module(const std::string& name, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/pactl", "load-module", name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (run(argv, &out) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool PulseDaemon::unload_module(const std::string& index) const {
  return run({"/usr/bin/pactl", "unload-module", index}) == 0;
}

bool PulseDaemon::play(const std::filesystem::path& file, const std::string& sink) const {
  return run({"/usr/bin/paplay", "-d", sink, file.string()}) == 0;
}

void write_tone_wav(const std::filesystem::path& file, uint32_t rate, double seconds, double hz, double amplitude) {
  const uint32_t frames = static_cast<uint32_t>(seconds * rate);
  std::ofstream out(file, std::ios::binary);
  out.write("RIFF", 4);
  put_le(out, 36 + frames * 2, 4);
  out.write("WAVEfmt ", 8);
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, rate, 4);
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out.write("data", 4);
  put_le(out, frames * 2, 4);
  for (uint32_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate);
    put_le(out, static_cast<uint32_t>(static_cast<int16_t>(std::lround(v * 32767.0))) & 0xffff, 2);
  }
}

}  // namespace corvana::testing
