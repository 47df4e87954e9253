// The one-sentence hint the share dialog shows under the QR code when phones cannot reach the share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvana::viewer {

// Where the system reports the network as Public (its firewall then blocks phones on the same Wi-Fi).
inline constexpr std::string_view kFirewallPublicWarning =
    "CẢNH BÁO FIREWALL: Wi-Fi hiện đang ở chế độ Public nên Windows Firewall chặn quét QR từ điện thoại. "
    "Hãy chuyển Wi-Fi sang Private (Settings → Network & internet → Wi-Fi → Private network) và chọn "
    "Allow khi Windows hỏi.";

// The general hint where the system keeps a network category (Windows).
inline constexpr std::string_view kFirewallGeneralHint =
    "Nếu điện thoại cùng Wi-Fi không mở được trang, hãy kiểm tra: (1) Windows Firewall đã cho phép "
    "Corvana.exe ở mạng Private, (2) Wi-Fi công ty không bật AP Isolation (cách ly thiết bị).";

// The general hint where there is no network category to ask (Linux): it names the machine's firewall
// and the share's port, since a Linux firewall opens ports, not programs.
[[nodiscard]] std::string firewall_port_hint(std::uint16_t port);

// The hint for the answer of the network-category query: the warning when the trimmed answer is
// "public" in any ASCII case or "0" (the Public category's number), else the general hint. With no
// answer at all (nullopt: the system keeps no category), firewall_port_hint(port).
[[nodiscard]] std::string firewall_hint_for(const std::optional<std::string>& category, std::uint16_t port);

// How long the network-category query may take before the general hint is shown instead.
inline constexpr std::chrono::milliseconds kNetworkCategoryLimit{3000};

// Asks the system for the network category (for at most kNetworkCategoryLimit, without blocking the
// calling thread); firewall_hint_for turns the answer into the hint. A share switch asks before it
// takes the viewer lock, so a slow system query holds up neither the status route nor the viewers.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> ask_network_category();

}  // namespace corvana::viewer
