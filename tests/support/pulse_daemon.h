// A private PulseAudio daemon for capture tests: a fresh XDG_RUNTIME_DIR (also its HOME, so it
// writes nothing of the user's), a null sink "spk" whose monitor is the loopback source, and a null
// source "micnull". This process's XDG_RUNTIME_DIR points at it while it lives, so every libpulse
// client of the test (ours, pactl, paplay) talks to it.
//
// A null sink renders in blocks of the longest latency nobody asked to shorten (2 s), so a monitor
// stream opened on an idle sink would wait up to 2 s for its first data. A sound card renders in
// short periods all the time; to behave like one, the daemon keeps one low-latency listener on the
// monitor and start() waits until the sink renders in short blocks, unless asked to leave the sink
// idle (a loopback that plays nothing, as some machines have it).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvana::testing {

class Subprocess;

class PulseDaemon {
 public:
  enum class Sink { rendering, idle };
  explicit PulseDaemon(Sink sink = Sink::rendering);
  ~PulseDaemon();  // kills the daemon (pulseaudio -k), removes the folder, restores XDG_RUNTIME_DIR
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // Empty when the daemon is up, else what went wrong.
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Runs a PulseAudio client program (pactl, paplay, ...) against this daemon; its exit code, or -1.
  int run(std::vector<std::string> argv, std::string* output = nullptr) const;
  // pactl load-module; the module's index, or nullopt.
  std::optional<std::string> load_module(const std::string& name, const std::vector<std::string>& args) const;
  bool unload_module(const std::string& index) const;
  // Adds a null sink and waits until it renders in short blocks like "spk"; the module's index, or nullopt.
  std::optional<std::string> add_sink(const std::string& name);
  // Plays a sound file into a sink and returns when it has been played out.
  bool play(const std::filesystem::path& file, const std::string& sink = "spk") const;

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_runtime_dir_;
  // Starts a low-latency listener on a sink's monitor and waits until it hears the sink; false on time-out.
  bool keep_rendering(const std::string& sink);

  std::vector<std::unique_ptr<Subprocess>> listeners_;
  std::string error_;
};

// A WAV file of 16-bit mono PCM at `rate` with `seconds` of a sine at `hz` and `amplitude` (0 for silence).
void write_tone_wav(const std::filesystem::path& file, uint32_t rate, double seconds, double hz, double amplitude);

}  // namespace corvana::testing
