// Opens the page in a browser app window, or the desktop's default browser as a fallback.
#pragma once

#include <string>

namespace corvana::platform {

// Starts a browser with the two arguments "--app=<url>" and "--window-size=1180,820", each passed as
// one argument whatever the address holds. Returns at once: the search and the start run on a thread
// of their own. Detached, not waited for; a failure to start is ignored.
// Linux: the first of google-chrome-stable, google-chrome, chromium, chromium-browser,
// microsoft-edge-stable, microsoft-edge found on PATH; when none is found, "xdg-open <url>". Never
// through a shell. The browser inherits standard input, output and error and nothing else, with every
// signal at its default action.
// Windows: chrome.exe under PROGRAMFILES, PROGRAMFILES(X86) or LOCALAPPDATA, then msedge.exe under
// PROGRAMFILES(X86) or PROGRAMFILES (Google\Chrome\Application, Microsoft\Edge\Application); when
// none exists, the system folder's cmd.exe with "/C start "" <url>", only for an address made of
// characters the command interpreter takes literally. No handle of this program is inherited.
void launch_browser(const std::string& url);

}  // namespace corvana::platform
