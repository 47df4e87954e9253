// One running llama-server process of the translation engine, and how it is started. Used by the
// engine's supervision (nmt_engine.cpp) and by tests; everyone else goes through NmtEngine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nmt/nmt_engine.h"
#include "platform/child_process.h"
#include "platform/process_watchdog.h"
#include "runtime/async_mutex.h"
#include "runtime/http_client.h"
#include "runtime/result.h"

namespace corvana::nmt {

// Lives only inside the engine's process lock and is replaced as a whole at a restart. Dropping it
// ends the process: the job goes first, then the child, each killing the whole process group.
struct NmtProcess {
  std::uint16_t port = 0;
  std::string api_key;  // drawn for this start; every request to the process carries it
  platform::ChildProcess child;
  std::optional<platform::KillOnCloseJob> job;
};

namespace detail {

struct NmtSupervisor {
  rt::HttpClient client;                                 // copied freely; holds only its options
  rt::Mutex<platform::ProcessRecord<NmtProcess>> process;  // the engine's process lock
};

}  // namespace detail

// The Authorization header value that carries a process's API key.
[[nodiscard]] std::string bearer(std::string_view api_key);

// The "-t" value: the engine thread count within 2..6.
[[nodiscard]] std::size_t llama_thread_arg(std::size_t threads);

// Starts llama-server on a fresh loopback port in its own folder (that folder, and a "lib" folder
// beside it when there is one, in front of its LD_LIBRARY_PATH), with a fresh log and a fresh
// random API key (in its environment, never on its command line), and waits for
// its /health to answer 2xx. Once it does, the process must still run and must itself hold the
// port's listener; if not, another program answered in its place: the process is ended and the
// start is made once more on a new port. Errors: see start_nmt.
[[nodiscard]] boost::asio::awaitable<Result<NmtProcess>> spawn_llama_server(std::filesystem::path exe_path,
                                                                            std::filesystem::path model_path,
                                                                            std::filesystem::path log_path,
                                                                            std::size_t threads, std::uint32_t ngl,
                                                                            rt::HttpClient client, NmtTimings timings);

}  // namespace corvana::nmt
