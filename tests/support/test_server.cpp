/*
 * Runs an HttpServer on a loopback port inside the test process and builds the application state
 * its routes work on. The constructor binds, queues the serving coroutine and starts the worker
 * threads; the end of serving fulfils a promise that stop_and_wait watches. A full stop ends
 * serving first, then the io_context, then joins the threads.
 */
#include "support/test_server.h"

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvana::testing {
namespace asio = boost::asio;

TestServer::TestServer(std::shared_ptr<const server::Router> router, unsigned threads, server::ServerLimits limits)
    : served_future_(served_.get_future().share()) {
  // Port 0 lets the system pick. The acceptor listens from here on, so clients can connect before
  // a worker runs, and its port must be read before it moves into the server.
  asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  server_ = std::make_unique<server::HttpServer>(std::move(acceptor), std::move(router), limits);
  // Spawned before the threads start, so that their io_.run() finds work and does not return at
  // once.
  asio::co_spawn(io_, server_->run(), [this](std::exception_ptr, Status) { served_.set_value(); });
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

bool TestServer::stop_and_wait(std::chrono::milliseconds limit) {
  server_->stop();
  // The future is shared, so stop() can wait on it again after a test has called this.
  return served_future_.wait_for(limit) == std::future_status::ready;
}

void TestServer::stop() {
  // The destructor comes through here after an explicit stop; joining a thread twice would throw.
  if (stopped_) return;
  stopped_ = true;
  // Serving ends once the requests in progress have finished or their grace has run out.
  stop_and_wait(std::chrono::seconds(20));
  io_.stop();
  for (auto& t : threads_) t.join();
}

TestServer::~TestServer() { stop(); }

TestState make_test_state(const std::filesystem::path& home) {
  auto [events_tx, events_rx] = rt::make_broadcast<std::string>(app::kEventBusCapacity);
  auto [translate_tx, translate_rx] = rt::make_channel<session::SubtitleRow>(app::kTranslationQueueCapacity);
  auto [quit_tx, quit_rx] = rt::make_oneshot<std::monostate>();
  session::SessionStore store;
  std::filesystem::create_directories(home / "sessions");
  store.path = home / "sessions" / "current_session.jsonl";
  config::HardwareInfo hw;
  hw.cpu_logical_cores = 4;
  hw.cuda_summary = "no NVIDIA driver";
  auto state = std::make_shared<app::AppState>(app::new_session_token(), home, hw,
                                               std::make_shared<const asr::AsrEngines>(), translate_tx, events_tx,
                                               nullptr, config::UserPreferences{}, std::move(store),
                                               app::live_state_defaults(0), std::move(quit_tx));
  return TestState{std::move(state), std::move(translate_rx), std::move(quit_rx)};
}

std::filesystem::path make_temp_dir(std::string_view prefix) {
  // mkdtemp replaces the six X characters in place and so needs a writable buffer. An empty path
  // means it failed.
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  char* made = ::mkdtemp(pattern.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

}  // namespace corvana::testing
