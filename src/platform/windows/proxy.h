// The proxy a download goes through when the environment names one, as the Linux build's client
// takes it from HTTPS_PROXY and HTTP_PROXY.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace corvana::platform::win32 {

struct ProxyServer {
  std::wstring host_port;  // "host:port", the form WinHTTP takes a named proxy in
  std::wstring user;       // from "user:password@", percent-decoded; empty when none was given
  std::wstring password;
};

// The value of the proxy variable `variable` (named in error texts, never the value, which may hold a
// password): "[http://][user[:password]@]host[:port][/]", the port 1080 when none is given, as curl
// takes it. nullopt for an empty value (no proxy). An error text for a value WinHTTP cannot use: a
// scheme other than http, or no host.
[[nodiscard]] boost::system::result<std::optional<ProxyServer>, std::string> parse_proxy(std::string_view variable,
                                                                                        std::string_view value);

}  // namespace corvana::platform::win32
