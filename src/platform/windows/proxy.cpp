#include "platform/windows/proxy.h"

#include <cctype>

#include "platform/windows/win32.h"

namespace corvana::platform::win32 {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; a '%' that starts no escape stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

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
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const auto colon = credentials.find(':');
    proxy.user = widen(percent_decoded(credentials.substr(0, colon)));
    if (colon != std::string_view::npos) proxy.password = widen(percent_decoded(credentials.substr(colon + 1)));
    rest.remove_prefix(at + 1);
  }
  // The port follows the host's last ':', outside the brackets of an IPv6 address.
  const auto bracket = rest.rfind(']');
  const auto colon = rest.rfind(':');
  const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  const std::string_view host = has_port ? rest.substr(0, colon) : rest;
  if (host.empty()) return name + ": no proxy host";
  proxy.host_port = widen(has_port ? rest : std::string(rest) + ":1080");
  return std::optional<ProxyServer>{std::move(proxy)};
}

}  // namespace corvana::platform::win32
