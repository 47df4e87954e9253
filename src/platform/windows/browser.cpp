#include "platform/browser.h"

namespace corvana::platform {

// Not built for Windows yet: no window opens; the ready line names the page address to open by hand.
void launch_browser(const std::string&) {}

}  // namespace corvana::platform
