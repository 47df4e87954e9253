#include "nmt/nmt_engine.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <functional>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nmt/nmt_chat.h"
#include "nmt/nmt_process.h"
#include "platform/child_log.h"
#include "platform/child_path.h"
#include "platform/ports.h"
#include "runtime/random.h"

namespace corvana::nmt {

namespace asio = boost::asio;


namespace {

constexpr std::string_view kModelName = "gemma-3-1b-it-Q4_K_M";
constexpr std::size_t kMinThreads = 2;
constexpr std::size_t kMaxThreads = 6;

// The warm-up: the interpreter's Vietnamese-to-English prompt without its glossary sentence.
constexpr std::string_view kWarmupSystem =
    "You are a professional simultaneous interpreter. Translate Vietnamese into natural English. Do NOT repeat "
    "Vietnamese. Keep all numbers, units, and acronyms (FFL, SSL, GFA, NFA, BIM, MEP, HVAC, AHU, FCU, RFI, BOQ, IFC, "
    "IRR, NPV, CAPEX, OPEX) exact. Reply with ONLY the English translation.";
constexpr std::string_view kWarmupUser = "Vietnamese: \"Xin chào.\"";
constexpr std::string_view kWarmupReference = "Xin chào.";
constexpr std::uint32_t kWarmupTokens = 24;
// Bytes of the API key drawn for every start (64 hex digits).
constexpr std::size_t kApiKeyBytes = 32;

enum class Health { ready, not_ours, timed_out, exited };

// Polls /health until a 2xx answer, the deadline, or the child's exit: an engine that died while
// starting (a missing shared library, a model it cannot load) will never answer, and waiting out
// the deadline would only hold back the fallback. The exit is read before each request, so a 2xx
// answer after it comes from another program on the port, which the caller retries on a new port.
asio::awaitable<Health> wait_healthy(const platform::ChildProcess& child, const rt::HttpClient& client,
                                     std::uint16_t port, const std::string& api_key, NmtTimings timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.health_timeout;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return Health::timed_out;
    const bool exited = platform::child_has_exited(child);
    rt::HttpRequest req;
    req.port = port;
    req.target = "/health";
    req.headers = {{"Authorization", bearer(api_key)}};
    auto r = co_await client.send(req);
    if (r && r->status >= 200 && r->status <= 299) {
      // The server that answered must be our child: otherwise another local program took the port
      // between our probe and the engine's bind and would receive every translation.
      co_return platform::child_serves_port(child, port) ? Health::ready : Health::not_ours;
    }
    if (exited) co_return Health::exited;
    pause.expires_after(timings.health_poll);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

NmtEngine::NmtEngine() : model_name(kModelName), supervisor(std::make_unique<detail::NmtSupervisor>()) {}
NmtEngine::~NmtEngine() = default;

std::string bearer(std::string_view api_key) { return "Bearer " + std::string(api_key); }

std::size_t llama_thread_arg(std::size_t threads) { return std::clamp(threads, kMinThreads, kMaxThreads); }

asio::awaitable<Result<NmtProcess>> spawn_llama_server(std::filesystem::path exe_path, std::filesystem::path model_path,
                                                       std::filesystem::path log_path, std::size_t threads,
                                                       std::uint32_t ngl, rt::HttpClient client, NmtTimings timings) {
  const std::string health_failure = "llama-server (" + std::to_string(ngl) + " ngl) failed healthcheck";
  // The second round runs only when something other than our child answered on the first port.
  for (int round = 0; round < 2; ++round) {
    auto port = platform::free_loopback_port();
    if (!port) {
      co_return make_error((port.error().step == platform::FreePortStep::bind ? "bind nmt port: " : "nmt addr: ") +
                           port.error().text);
    }
    std::filesystem::path dir = exe_path.parent_path();
    if (dir.empty()) co_return make_error("llama-server has no parent dir");

    platform::SpawnOptions o;
    o.program = exe_path;
    o.working_dir = dir;
    o.log_path = log_path;
    o.args = {"-m",  platform::child_path_arg(dir, model_path),
              "--host", "127.0.0.1",
              "--port", std::to_string(*port),
              "-c",  "1024",
              "-np", "1",
              "-fa", "on",
              "-t",  std::to_string(llama_thread_arg(threads)),
              "-ngl", std::to_string(ngl)};
    // Without a key the engine would serve any caller, and browsers let every web page the user
    // opens post to a loopback port. The key goes in through the engine's environment: a command
    // line is readable by every local user.
    std::string api_key = rt::random_hex(kApiKeyBytes);
    o.env = {{"LLAMA_API_KEY", api_key}};
    o.library_dirs = {dir};
    std::error_code ec;
    if (std::filesystem::is_directory(dir.parent_path() / "lib", ec)) o.library_dirs.push_back(dir.parent_path() / "lib");

    auto child = co_await platform::spawn_child(std::move(o));
    if (!child) {
      switch (child.error().step) {
        case platform::SpawnStep::create_log: co_return make_error("nmt log: " + child.error().text);
        case platform::SpawnStep::clone_log: co_return make_error("nmt log clone: " + child.error().text);
        case platform::SpawnStep::start: co_return make_error("spawn llama-server: " + child.error().text);
      }
    }
    NmtProcess process{*port, std::move(api_key), std::move(*child), std::nullopt};
    process.job = platform::attach_kill_on_close_job(process.child);

    const Health health = co_await wait_healthy(process.child, client, *port, process.api_key, timings);
    if (health == Health::ready) co_return std::move(process);
    if (health == Health::timed_out) co_return make_error(health_failure);
    if (health == Health::exited) co_return make_error(health_failure + ". Log: " + platform::read_log_tail(log_path, 400));
    // `process` ends here (job, then child), before the next round starts a new one.
  }
  co_return make_error(health_failure);
}

asio::awaitable<Result<NmtTarget>> ensure_nmt_alive(std::shared_ptr<NmtEngine> engine, std::optional<NmtTarget> failed) {
  // The process lock lives as long as the engine this call holds.
  std::shared_ptr<rt::Mutex<platform::ProcessRecord<NmtProcess>>> record(engine, &engine->supervisor->process);
  std::optional<std::uint64_t> failed_generation;
  if (failed) failed_generation = failed->generation;
  std::function<asio::awaitable<Result<NmtProcess>>()> respawn = [engine] {
    return spawn_llama_server(engine->exe_path, engine->model_path, engine->log_path, engine->threads, engine->ngl,
                              engine->supervisor->client, engine->timings);
  };
  auto target_of = [](const NmtProcess& p, std::uint64_t generation) {
    return NmtTarget{p.port, generation, p.api_key};
  };
  std::function<asio::awaitable<bool>(const NmtProcess&)> still_answers =
      [probe = rt::HttpClient(rt::HttpClientOptions{engine->timings.health_probe_timeout})](const NmtProcess& p) {
        return rt::answers_2xx(probe, p.port, "/health", {{"Authorization", bearer(p.api_key)}});
      };
  // Named first: GCC 12 destroys a lambda made inside a co_await expression twice.
  auto alive = platform::ensure_process_alive<NmtTarget, NmtProcess>(
      std::move(record), failed_generation, "[watchdog] Respawning Offline NMT (" + engine->backend + ")...",
      std::move(respawn), target_of, std::move(still_answers));
  co_return co_await std::move(alive);
}

asio::awaitable<Result<std::shared_ptr<NmtEngine>>> start_nmt(std::filesystem::path exe_path,
                                                              std::filesystem::path model_path, std::string label,
                                                              std::filesystem::path log_path, std::size_t threads,
                                                              std::uint32_t ngl, NmtTimings timings) {
  // Our client has no settings it could refuse, so "nmt http client: {}" never arises here.
  rt::HttpClient client(rt::HttpClientOptions{timings.request_timeout});
  auto process = co_await spawn_llama_server(exe_path, model_path, log_path, threads, ngl, client, timings);
  if (!process) co_return process.error();

  auto engine = std::make_shared<NmtEngine>();
  engine->backend = std::move(label);
  engine->exe_path = std::move(exe_path);
  engine->model_path = std::move(model_path);
  engine->log_path = std::move(log_path);
  engine->threads = threads;
  engine->ngl = ngl;
  engine->timings = timings;
  engine->supervisor->client = client;
  {
    auto record = engine->supervisor->process.try_lock();  // nobody else knows the engine yet
    (*record)->current.emplace(std::move(*process));
    (*record)->generation = 1;
  }

  // The warm-up loads the model's caches before the first real sentence; its outcome does not
  // matter (a failure may already have restarted the engine).
  auto warmup = co_await nmt_chat(engine, std::string(kWarmupSystem), std::string(kWarmupUser),
                                  std::string(kWarmupReference), 0.0f, kWarmupTokens);
  (void)warmup;
  co_return engine;
}

}  // namespace corvana::nmt
