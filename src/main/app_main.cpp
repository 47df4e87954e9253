#include "main/app_main.h"

#ifdef CORVANA_E2E
#include "main/e2e_asset_table.h"
#endif

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.h"
#include "app/startup.h"
#include "assets/provisioning.h"
#include "config/hardware.h"
#include "config/preferences.h"
#include "os/free_memory.h"
#include "pipeline/translation_worker.h"
#include "platform/browser.h"
#include "platform/instance_lock.h"
#include "platform/interrupt.h"
#include "platform/listener.h"
#include "platform/processors.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/console.h"
#include "runtime/oneshot.h"
#include "runtime/text.h"
#include "runtime/watch.h"
#include "http/guards.h"
#include "http/http_server.h"
#include "server/local_router.h"

namespace corvana {
namespace asio = boost::asio;

namespace {

[[noreturn]] void fatal(const std::string& line) {
  console::err(line);
  platform::exit_process_now(101);
}

// Completes on Ctrl+C or on the quit signal, prints the closing line and tells the translation worker
// to stop. The interrupt is watched only while this waits: before serving and after the closing line
// the default action (ending the process at once) applies.
asio::awaitable<void> shutdown_signal(std::unique_ptr<platform::ConsoleInterrupt> interrupt,
                                      rt::OneshotReceiver<std::monostate> quit_rx, rt::WatchSender<bool> worker_stop_tx) {
  using namespace asio::experimental::awaitable_operators;
  co_await (interrupt->wait() || quit_rx.wait());
  interrupt.reset();  // a further interrupt ends the process at once
  console::out("[shutdown] Closing Corvana cleanly...");
  worker_stop_tx.send(true);
}

// Runs the shutdown trigger, then stops the server from accepting. `server` outlives this task: serving
// returns only after stop().
asio::awaitable<void> stop_on_shutdown(server::HttpServer* server, std::unique_ptr<platform::ConsoleInterrupt> interrupt,
                                       rt::OneshotReceiver<std::monostate> quit_rx,
                                       rt::WatchSender<bool> worker_stop_tx) {
  co_await shutdown_signal(std::move(interrupt), std::move(quit_rx), std::move(worker_stop_tx));
  server->stop();
}

// `instance_lock` receives the data folder's lock, which the caller keeps until the process ends.
asio::awaitable<int> app_main(std::vector<std::string> args, std::optional<platform::InstanceLock>& instance_lock) {
  auto ex = co_await asio::this_coro::executor;
  const app::StartFlags flags = app::read_start_flags(args);
  const config::HomePaths paths = app::resolve_home_dir();
  app::print_banner(paths.home);

  // One program per data folder, settled before anything is downloaded into it: a second program
  // would write the same temporary download files. A folder where no lock can be taken at all (one
  // that could not be created) is used without one, as the steps that need it report on their own.
  if (auto lock = platform::lock_instance(paths.home / app::kInstanceLockFile)) {
    instance_lock = std::move(*lock);
  } else if (lock.error().why == platform::InstanceLockRefusal::in_use) {
    fatal("Data folder " + rt::utf8_lossy(rt::path_text(paths.home)) +
          " is in use by another Corvana — close previous Corvana first");
  }

  config::HardwareInfo hardware = config::probe_hardware();
  config::UserPreferences prefs = config::load_preferences(paths.home);
#ifdef CORVANA_E2E
  // End-to-end test builds provision the stand-in engines that the test serves.
  std::optional<assets::AssetTable> e2e_table;
  if (const char* table_path = std::getenv("CORVANA_E2E_ASSET_TABLE")) {
    auto table = read_asset_table_file(table_path);
    if (!table) fatal(table.error().text);
    e2e_table = std::move(*table);
  }
  auto provisioning = e2e_table ? assets::provision_engines(paths, hardware, prefs.perf_profile, flags.no_nmt,
                                                            std::move(*e2e_table))
                                : assets::provision_engines(paths, hardware, prefs.perf_profile, flags.no_nmt);
#else
  auto provisioning = assets::provision_engines(paths, hardware, prefs.perf_profile, flags.no_nmt);
#endif
  assets::ProvisionedEngines engines = co_await std::move(provisioning);

  auto [events_tx, events_rx] = rt::make_broadcast<std::string>(app::kEventBusCapacity);
  { auto drop = std::move(events_rx); }
  auto [translate_tx, translate_rx] = rt::make_channel<session::SubtitleRow>(app::kTranslationQueueCapacity);
  auto [quit_tx, quit_rx] = rt::make_oneshot<std::monostate>();
  auto [worker_stop_tx, worker_stop_rx] = rt::make_watch<bool>(false);

  std::error_code ignored;
  std::filesystem::create_directories(paths.home / "sessions", ignored);
  session::SessionStore store = session::load_session(paths.home);
  const uint64_t last_end_ms = session::last_end_ms(store);

  auto state = std::make_shared<app::AppState>(
      app::new_session_token(), paths.home, hardware, engines.asr, translate_tx, events_tx, engines.nmt,
      std::move(prefs), std::move(store), app::live_state_defaults(last_end_ms), std::move(quit_tx));

  auto [worker_done_tx, worker_done_rx] = rt::make_oneshot<std::monostate>();
  // Tasks that race waits with || run on strands of their own.
  asio::co_spawn(asio::make_strand(ex),
                 pipeline::run_translation_worker(state, std::move(translate_rx), std::move(worker_stop_rx)),
                 [done = std::make_shared<rt::OneshotSender<std::monostate>>(std::move(worker_done_tx))](
                     std::exception_ptr) mutable { done->send(std::monostate{}); });

  auto router = server::build_local_router(state);

  asio::ip::tcp::acceptor acceptor(ex);
  {
    auto ec = platform::listen_on(acceptor, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 8776));
    if (ec) fatal("Failed to bind 127.0.0.1:8776 — close previous Corvana first: " + ec.message());
  }
  // Ctrl+C is taken from here on, so an interrupt after the ready line always winds down in order.
  auto interrupt = std::make_unique<platform::ConsoleInterrupt>(ex);
  const std::string ui_url = "http://" + std::string(server::kLocalAddr) + "/";
  console::out("[ready] Host UI on " + ui_url + " (loopback only, session token protected)");
  if (!flags.no_browser) platform::launch_browser(ui_url);

  server::HttpServer server(std::move(acceptor), router);
  asio::co_spawn(asio::make_strand(ex),
                 stop_on_shutdown(&server, std::move(interrupt), std::move(quit_rx), std::move(worker_stop_tx)),
                 asio::detached);

  Status served = co_await server.run();
  if (!served) fatal("server error: " + served.error().text);
  co_await worker_done_rx.wait();
  co_return 0;
}

}  // namespace

int run_main(std::vector<std::string> args) {
  platform::prepare_process();
  os::return_large_blocks_at_once();
  std::optional<platform::InstanceLock> instance_lock;  // held until the process ends
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>();
  } catch (const std::exception& e) {
    fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  int exit_code = 0;
  asio::co_spawn(*io, app_main(std::move(args), instance_lock), [&](std::exception_ptr e, int code) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        fatal(std::string("server error: ") + ex.what());
      }
    }
    exit_code = code;
    io->stop();
  });
  // One runtime thread per logical processor this process may use.
  const unsigned workers = platform::usable_processors();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { io->run(); });
  io->run();
  io->stop();
  for (auto& t : threads) t.join();
  io.reset();  // tasks still alive are dropped here
  return exit_code;
}

}  // namespace corvana
