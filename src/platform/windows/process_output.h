// Running a short-lived helper program for what it prints, with a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvana::platform::win32 {

// Runs `program` (no search) with `args`: no console window, standard input reading nothing, standard
// error discarded, in a kill-on-close job of its own (so ending the job also ends whatever it started).
// Gives its standard output once it has ended; nullopt when it could not be started or did not end
// within `limit`, in which case it is ended. The wait happens on a thread of its own, never on the
// caller's. Supports per-operation cancellation (the program is then ended too).
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> run_for_output(std::filesystem::path program,
                                                                               std::vector<std::wstring> args,
                                                                               std::chrono::milliseconds limit);

}  // namespace corvana::platform::win32
