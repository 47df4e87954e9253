// A data folder laid out like the real one, with the stand-in llama-server as the engine program:
//   <root>/runtimes/llama-cpu/llama-server   (the stand-in, see install_program; .exe on Windows)
//   <root>/assets/gemma.gguf                 (the stand-in's knobs, see fake_llama_server.cpp)
//   <root>/logs/nmt_cpu.log
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nmt/nmt_engine.h"
#include "runtime/random.h"
#include "support/process_state.h"
#include "support/test_files.h"

namespace corvana::nmt::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one coroutine to its end on a fresh io_context.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

class FakeLlamaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvana_nmt_" + rt::random_hex(6) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "runtimes" / "llama-cpu");
    fs::create_directories(root_ / "assets");
    fs::create_directories(root_ / "logs");
    exe_ = root_ / "runtimes" / "llama-cpu" / test_files::program_name("llama-server");
    test_files::install_program(CORVANA_FAKE_LLAMA, exe_);
    model_ = root_ / "assets" / "gemma.gguf";
    log_ = root_ / "logs" / "nmt_cpu.log";
    knobs("");
  }
  void TearDown() override { test_files::remove_all_patiently(root_); }

  // Writes the model file: the record and state files plus `extra` (key=value lines). The paths with
  // forward slashes: the stand-in reads a backslash in a value as the start of an escape.
  void knobs(const std::string& extra) {
    std::ofstream(model_) << "record=" << (root_ / "record.jsonl").generic_string()
                          << "\nstate=" << (root_ / "state").generic_string() << "\n" << extra << "\n";
  }

  // Quick limits: the stand-in is healthy within milliseconds.
  static NmtTimings fast(std::chrono::milliseconds health = 3000ms) {
    NmtTimings t;
    t.health_timeout = health;
    t.health_poll = 10ms;
    t.request_timeout = 3000ms;
    return t;
  }

  Result<std::shared_ptr<NmtEngine>> start(std::size_t threads = 4, std::uint32_t ngl = 0, NmtTimings t = fast()) {
    return run(start_nmt(exe_, model_, "CPU", log_, threads, ngl, t));
  }

  // Every recorded event of the given kind ("start" or "request"), in order.
  std::vector<nlohmann::json> records(const std::string& event) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(root_ / "record.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      if (j["event"] == event) out.push_back(j);
    }
    return out;
  }

  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // True once the process is gone (or a zombie left for its parent to reap).
  static bool dies(int pid) { return corvana::testing::process_ends(pid); }
  static bool alive(int pid) { return corvana::testing::process_runs(pid); }

  fs::path root_, exe_, model_, log_;
};

}  // namespace corvana::nmt::testing
