/*
 * Chooses the hint text from the network category the system reports. ask_network_category fetches
 * the answer and firewall_hint_for maps it to a sentence, so the choice itself needs no system
 * call.
 */
#include "viewer/firewall_hint.h"

#include "knowledge/unicode.h"
#include "platform/network_category.h"
#include "runtime/text.h"

namespace corvana::viewer {
namespace {

bool is_public_category(std::string_view answer) {
  if (answer == "0") return true;
  constexpr std::string_view kPublic = "public";
  if (answer.size() != kPublic.size()) return false;
  for (size_t i = 0; i < answer.size(); ++i) {
    char c = answer[i];
    // Folds only A to Z, independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPublic[i]) return false;
  }
  return true;
}

}  // namespace

std::string firewall_port_hint(std::uint16_t port) {
  return "Nếu điện thoại cùng Wi-Fi không mở được trang, hãy kiểm tra: (1) tường lửa của máy đã cho phép cổng " +
         std::to_string(port) + " ở mạng Private, (2) Wi-Fi công ty không bật AP Isolation (cách ly thiết bị).";
}

std::string firewall_hint_for(const std::optional<std::string>& category, std::uint16_t port) {
  // No answer differs from an empty one: "" goes on to the general hint.
  if (!category) return firewall_port_hint(port);
  // Kept in a named variable because the trimmed view may point into it.
  const std::string text = rt::utf8_lossy(*category);
  if (is_public_category(knowledge::trim_white_space(text))) return std::string(kFirewallPublicWarning);
  return std::string(kFirewallGeneralHint);
}

boost::asio::awaitable<std::optional<std::string>> ask_network_category() {
  co_return co_await platform::query_network_category(kNetworkCategoryLimit);
}

}  // namespace corvana::viewer
