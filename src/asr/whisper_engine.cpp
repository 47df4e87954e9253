/*
 * Starts whisper-server processes, proves that they are ready, and replaces them when they fail. A
 * start picks a port, spawns the child, polls its health and, for CUDA, checks its log before the
 * process is handed out. The first start and every later restart go through the same spawn
 * function, with the settings kept in the engine. The engine's process record is the one part that
 * changes, and after start-up it is reached through its async mutex.
 */
#include "asr/whisper_engine.h"

#include "knowledge/unicode.h"
#include "platform/child_path.h"
#include "runtime/console.h"
#include "runtime/task.h"
#include "runtime/text.h"

namespace corvana::asr {
namespace {

namespace asio = boost::asio;

constexpr size_t kReplyCap = 16 * 1024 * 1024;  // a broken engine must not exhaust memory
constexpr int kStartAttempts = 2;               // a second port when another program answered on the first

// This client serves recognition requests and the start-up health polls alike, so both have the
// same time limit. The watchdog's probe uses a shorter one of its own.
rt::HttpClient make_client(const WhisperTimings& timings) {
  return rt::HttpClient(rt::HttpClientOptions{timings.request_timeout, kReplyCap});
}

using rt::sleep_for;

std::vector<std::string> whisper_args(const std::string& model_arg, uint16_t port, uint64_t threads, bool vi_only,
                                      const std::string& backend) {
  std::vector<std::string> args = {"-m", model_arg, "--host", "127.0.0.1", "--port", std::to_string(port),
                                   "-t", std::to_string(threads), "-l", vi_only ? "vi" : "auto", "-nt", "-sns"};
  // The match is exact: any other spelling, such as "cuda", turns the GPU off here and also skips
  // the log check after the start.
  if (backend != "CUDA") args.push_back("-ng");
  return args;
}

// not_ours is kept apart from failed because it is the one outcome that a different port can cure.
enum class HealthOutcome { ready, failed, not_ours };

// Polls /health until a 2xx, the deadline, or the child's exit (a server that died while loading
// will never answer, so waiting out the deadline would only delay the fallback).
asio::awaitable<HealthOutcome> wait_healthy(const platform::ChildProcess& child, uint16_t port, const rt::HttpClient& client,
                                            WhisperTimings timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.health_timeout;
  for (;;) {
    // The deadline is checked between polls only. With the defaults, a poll sent at 44 s may run
    // past the 45 s limit, and a 2xx that it brings still counts.
    if (std::chrono::steady_clock::now() >= deadline) co_return HealthOutcome::failed;
    if (child_has_exited(child)) co_return HealthOutcome::failed;
    rt::HttpRequest req;
    req.method = "GET";
    req.port = port;
    req.target = "/health";
    auto res = co_await client.send(std::move(req));
    // A refused connection or another status is normal while the model loads, so it leads to
    // another poll rather than a failure.
    if (res && res->status >= 200 && res->status <= 299) {
      // The answer must come from our child, not from a program that took the port first.
      co_return child_serves_port(child, port) ? HealthOutcome::ready : HealthOutcome::not_ours;
    }
    co_await sleep_for(timings.health_poll);
  }
}

}  // namespace

std::string whisper_model_label(const std::filesystem::path& model_path) {
  const std::filesystem::path name = model_path.filename();
  if (name.empty() || name == "." || name == "..") return "whisper";
  // stem() drops the last extension only, so "ggml-base.en.bin" becomes "ggml-base.en" and, once
  // the prefix is gone, "base.en".
  std::string stem = rt::path_text(name.stem());
  if (!rt::is_valid_utf8(stem)) return "whisper";
  constexpr std::string_view kPrefix = "ggml-";
  while (std::string_view(stem).starts_with(kPrefix)) stem.erase(0, kPrefix.size());
  return stem;
}

asio::awaitable<Result<AsrProcess>> spawn_whisper_server(std::filesystem::path exe_path, std::filesystem::path model_path,
                                                         std::string backend, std::filesystem::path log_path,
                                                         uint64_t threads, rt::HttpClient client, bool vi_only,
                                                         WhisperTimings timings) {
  // The loop has no bound of its own. The continue below runs only while attempt + 1 is less than
  // 2, so a second foreign answer is reported as a failed health check.
  for (int attempt = 0;; ++attempt) {
    auto port = pick_free_port();
    if (!port) co_return port.error();
    const std::filesystem::path exe_dir = exe_path.parent_path();
    // A bare file name has no parent folder, and the folder is needed below as the working
    // directory and for the library search.
    if (exe_dir.empty()) co_return make_error("whisper exe has no parent dir");
    const std::string model_arg = platform::child_path_arg(exe_dir, model_path);

    platform::SpawnOptions opts;
    opts.program = exe_path;
    opts.args = whisper_args(model_arg, *port, threads, vi_only, backend);
    opts.working_dir = exe_dir;
    opts.log_path = log_path;
    opts.env = {{"OPENBLAS_NUM_THREADS", std::to_string(threads)}, {"OMP_NUM_THREADS", std::to_string(threads)}};
    opts.library_dirs = engine_library_dirs(exe_dir);
    auto child = co_await platform::spawn_child(std::move(opts));
    if (!child) {
      const auto& e = child.error();
      switch (e.step) {
        case platform::SpawnStep::create_log: co_return make_error("create whisper log: " + e.text);
        case platform::SpawnStep::clone_log: co_return make_error("clone log: " + e.text);
        case platform::SpawnStep::start: co_return make_error("spawn whisper-server: " + e.text);
      }
    }
    // Braces initialise from left to right, so the job is attached while child still holds the
    // process, before the next element moves it out. Swapping the two would attach a moved-from
    // child.
    AsrProcess proc{platform::attach_kill_on_close_job(*child), std::move(*child),
                    "http://127.0.0.1:" + std::to_string(*port), *port};

    const HealthOutcome health = co_await wait_healthy(proc.child, *port, client, timings);
    if (health == HealthOutcome::not_ours && attempt + 1 < kStartAttempts) continue;  // drops (kills) proc
    if (health != HealthOutcome::ready) {
      std::string tail = read_log_tail(log_path, 400);
      { AsrProcess ended = std::move(proc); }
      // The inner scope above has already destroyed the process record, so the child is dealt with
      // before the caller sees the error.
      co_return make_error("whisper-server (" + backend + ") failed healthcheck. Log: " + tail);
    }
    // A healthy answer does not show which backend was loaded, so the log has to confirm it. The
    // log is emptied at every start, so a match cannot come from an earlier run. Both sides are
    // lower case, so "using CUDA0 backend" matches.
    if (backend == "CUDA") {
      const std::string log = knowledge::to_lower(read_log_tail(log_path, 8192));
      if (log.find("using cuda0 backend") == std::string::npos) {
        co_return make_error("CUDA backend was not confirmed in whisper-server log");
      }
    }
    co_return proc;
  }
}

asio::awaitable<Result<std::shared_ptr<WhisperEngine>>> start_whisper(std::filesystem::path exe_path,
                                                                      std::filesystem::path model_path, std::string backend,
                                                                      std::filesystem::path log_path, uint64_t threads,
                                                                      std::shared_ptr<rt::PriorityGate> inference_gate,
                                                                      bool vi_only, WhisperTimings timings) {
  rt::HttpClient client = make_client(timings);
  // The paths and the backend are passed as copies, because the engine built below takes over the
  // originals.
  auto proc = co_await spawn_whisper_server(exe_path, model_path, backend, log_path, threads, client, vi_only, timings);
  // The engine is created only after a successful start, so no caller ever receives one that has
  // not had a working process.
  if (!proc) co_return proc.error();
  auto engine = std::make_shared<WhisperEngine>();
  engine->exe_path = std::move(exe_path);
  // Must come before the next line, which moves model_path away.
  engine->model_label = whisper_model_label(model_path);
  engine->model_path = std::move(model_path);
  engine->log_path = std::move(log_path);
  engine->backend = std::move(backend);
  engine->client = client;
  engine->inference_gate = std::move(inference_gate);
  engine->threads = threads;
  engine->vi_only = vi_only;
  engine->timings = timings;
  {
    auto guard = engine->process.try_lock();  // nobody else can see the engine yet
    (*guard)->current.emplace(std::move(*proc));
    (*guard)->generation = 1;
  }
  co_return engine;
}

asio::awaitable<Result<EngineTarget>> ensure_whisper_alive(std::shared_ptr<WhisperEngine> engine,
                                                           std::optional<EngineTarget> failed) {
  // The lock is handed out as a pointer that shares the engine's ownership.
  std::shared_ptr<rt::Mutex<ProcessRecord>> process(engine, &engine->process);
  std::string line = "[watchdog] Respawning Whisper (" + engine->model_label + ")...";
  // Captures the shared pointer by value, so the engine outlives a restart even if the caller lets
  // go of it. The spawn function takes its arguments by value too, so the fixed fields are copied
  // and the restart repeats the original settings on a newly picked port.
  RespawnProcess respawn = [engine] {
    return spawn_whisper_server(engine->exe_path, engine->model_path, engine->backend, engine->log_path,
                                engine->threads, engine->client, engine->vi_only, engine->timings);
  };
  // A separate client with the short probe limit: a hung process is noticed after 5 s by default
  // instead of the 20 s allowed for a recognition request.
  HealthProbe still_answers = [probe = rt::HttpClient(rt::HttpClientOptions{engine->timings.health_probe_timeout,
                                                                              kReplyCap})](const AsrProcess& p) {
    return rt::answers_2xx(probe, p.port, "/health");
  };
  // The shared logic gets the whisper-specific parts as callables: how to start a process and how
  // to ask whether it still answers.
  co_return co_await ensure_process_alive(std::move(process), std::move(failed), std::move(line), std::move(respawn),
                                          std::move(still_answers));
}

}  // namespace corvana::asr
