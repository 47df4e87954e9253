#include "assets/provisioning.h"

#include "runtime/console.h"

namespace corvana::assets {

// Placeholder until provisioning lands: no engines.
boost::asio::awaitable<ProvisionedEngines> provision_engines(config::HomePaths, config::HardwareInfo,
                                                             config::PerfProfile, bool) {
  ProvisionedEngines out;
  out.asr = std::make_shared<const asr::AsrEngines>();
  console::out("[ready] Topology: VI: none · EN/Auto: none (none) · Dịch offline: Browser Translator");
  co_return out;
}

}  // namespace corvana::assets
