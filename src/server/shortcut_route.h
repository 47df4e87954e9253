// POST /api/create-shortcut: a shortcut to the running program on the desktop and in the applications
// menu. Takes no lock; concurrent calls write the same two files and the last one wins.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::server {

inline constexpr std::string_view kShortcutCreated =
    "Đã tạo icon trên Desktop & Start Menu! Mở app từ icon đó rồi chuột phải trên Taskbar → Pin to taskbar.";
inline constexpr std::string_view kExePathUnknown = "Không xác định được đường dẫn exe";

// api_guard (no body is read); then the entry is written for the running executable. 200
// {"message":...,"ok":true}; 500 {"error":"Không xác định được đường dẫn exe"} when the executable's
// path is unavailable; 500 {"error": text} when the path cannot go into an entry or a file cannot be
// written (the operating system's text).
boost::asio::awaitable<Response> handle_create_shortcut(std::shared_ptr<app::AppState> state, Request req);

}  // namespace corvana::server
