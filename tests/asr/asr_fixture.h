// Shared helpers of the recognition tests: a scratch folder laid out like the data folder, the
// stand-in engines placed in it under their real program names, and a way to run a coroutine.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/random.h"
#include "support/test_files.h"

namespace corvana::asr::testing_support {

namespace fs = std::filesystem;

// Runs one coroutine to its end on a fresh io_context on this thread and returns its value.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

using test_files::read_file;
using test_files::write_file;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// A data folder of its own: runtimes/<engine>/<program> (the stand-in, see install_program), assets/, logs/,
// and rec/ where the stand-ins record what they received.
class ScratchHome {
 public:
  ScratchHome() {
    root_ = fs::temp_directory_path() / ("corvana-asr-" + rt::random_hex(6));
    fs::create_directories(root_ / "rec");
    fs::create_directories(root_ / "logs");
    fs::create_directories(root_ / "assets");
  }
  ~ScratchHome() { test_files::remove_all_patiently(root_); }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path rec() const { return root_ / "rec"; }
  fs::path logs() const { return root_ / "logs"; }

  // whisper-server in runtimes/whisper-blas, the model file holding the stand-in's knobs.
  fs::path whisper_exe() const {
    fs::path exe = root_ / "runtimes" / "whisper-blas" / test_files::program_name("whisper-server");
    if (!fs::exists(exe)) test_files::install_program(FAKE_WHISPER_SERVER, exe);
    return exe;
  }
  fs::path whisper_model(const std::string& knobs, const std::string& name = "ggml-base-q5_1.bin") const {
    fs::path model = root_ / "assets" / name;
    write_file(model, "record_dir=" + rec().string() + "\n" + knobs);
    return model;
  }

  // sherpa-onnx-offline-websocket-server in runtimes/sherpa/bin, the model folder with fake.conf.
  fs::path sherpa_exe() const {
    fs::path exe = root_ / "runtimes" / "sherpa" / "bin" / test_files::program_name("sherpa-onnx-offline-websocket-server");
    if (!fs::exists(exe)) test_files::install_program(FAKE_SHERPA_SERVER, exe);
    return exe;
  }
  fs::path zipformer_model(const std::string& knobs, const std::optional<std::string>& bpe_vocab = std::nullopt) const {
    fs::path dir = root_ / "assets" / "zipformer";
    write_file(dir / "fake.conf", "record_dir=" + rec().string() + "\n" + knobs);
    for (const char* f : {"tokens.txt", "encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx"}) write_file(dir / f, "x");
    if (bpe_vocab) write_file(dir / "bpe.vocab", *bpe_vocab);
    return dir;
  }

  // What a stand-in recorded.
  std::string record(const std::string& name) const { return read_file(rec() / name); }
  bool has_record(const std::string& name) const { return fs::exists(rec() / name); }
  // A record the stand-in writes after answering: waits (up to 10 s) until it is there.
  std::string await_record(const std::string& name) const {
    for (int i = 0; i < 2000 && !has_record(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the writer finish
    return record(name);
  }
  int count(const std::string& name) const {
    std::string v = read_file(rec() / (name + ".count"));
    return v.empty() ? 0 : std::stoi(v);
  }

 private:
  fs::path root_;
};

}  // namespace corvana::asr::testing_support
