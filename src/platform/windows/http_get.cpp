#include "platform/http_get.h"

#include "platform/windows/not_built.h"

namespace corvana::platform {

// Downloads through WinHTTP are not built for Windows yet: every request fails before its head.
boost::system::result<void, HttpGetFailure> http_get(const std::string&, const std::string&, const HttpGetLimits&,
                                                     HttpGetReceiver&) {
  return HttpGetFailure{HttpGetStage::request, win32::kNotBuilt, false};
}

}  // namespace corvana::platform
