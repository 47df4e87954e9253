// Opens the page in a browser app window, or the desktop's default browser as a fallback.
#pragma once

#include <string>

namespace corvana::platform {

// Starts the first of google-chrome-stable, google-chrome, chromium, chromium-browser,
// microsoft-edge-stable, microsoft-edge found on PATH with "--app=<url>" and "--window-size=1180,820";
// when none is found, "xdg-open <url>". Returns at once: the search and the start run on a thread of
// their own. Detached, never through a shell, not waited for; a failure to start is ignored. The
// browser inherits standard input, output and error and nothing else, with every signal at its
// default action.
void launch_browser(const std::string& url);

}  // namespace corvana::platform
