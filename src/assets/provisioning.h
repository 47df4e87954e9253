// Makes every engine the run needs present and verified, starts them in order with their fallbacks,
// and prints the topology line.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "asr/engines.h"
#include "config/hardware.h"
#include "config/home.h"
#include "config/preferences.h"
#include "nmt/nmt_engine.h"

namespace corvana::assets {

struct ProvisionedEngines {
  std::shared_ptr<const asr::AsrEngines> asr;  // never null; engines inside may be absent
  std::shared_ptr<nmt::NmtEngine> nmt;         // null when absent
};

boost::asio::awaitable<ProvisionedEngines> provision_engines(config::HomePaths paths, config::HardwareInfo hardware,
                                                             config::PerfProfile profile, bool no_nmt);

}  // namespace corvana::assets
