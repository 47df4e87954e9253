/*
 * Takes a proxy setting apart from the outside in: scheme, path, credentials, then host and port.
 * Each step narrows the same view, so a later one only sees what the earlier ones left.
 */
#include "platform/windows/proxy.h"

#include <cctype>

#include "platform/windows/win32.h"
#include "runtime/text.h"

namespace corvana::platform::win32 {

boost::system::result<std::optional<ProxyServer>, std::string> parse_proxy(std::string_view variable,
                                                                          std::string_view value) {
  const std::string name(variable);
  if (value.empty()) return std::optional<ProxyServer>{};
  std::string_view rest = value;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    std::string scheme(rest.substr(0, scheme_end));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http") return name + ": only an http:// proxy can be used";
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  ProxyServer proxy;
  // The last '@' ends the credentials, so "a@b:c@host" gives user "a@b", password "c" and host
  // "host".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    // The split comes before percent-decoding, so a user name can hold a colon written as %3A.
    const auto colon = credentials.find(':');
    proxy.user = widen(rt::percent_decode(credentials.substr(0, colon)));
    if (colon != std::string_view::npos) proxy.password = widen(rt::percent_decode(credentials.substr(colon + 1)));
    rest.remove_prefix(at + 1);
  }
  // The port follows the host's last ':', outside the brackets of an IPv6 address.
  const auto bracket = rest.rfind(']');
  const auto colon = rest.rfind(':');
  // "[::1]" has its last colon before the bracket and becomes "[::1]:1080", while "[::1]:3128" is
  // kept as it is.
  const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  const std::string_view host = has_port ? rest.substr(0, colon) : rest;
  if (host.empty()) return name + ": no proxy host";
  proxy.host_port = widen(has_port ? rest : std::string(rest) + ":1080");
  return std::optional<ProxyServer>{std::move(proxy)};
}

}  // namespace corvana::platform::win32
