// The request checks of the loopback server and the headers every page carries.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http.h"

namespace corvana::server {

// The bind address, the only accepted Host, and (after "http://") the only accepted Origin.
inline constexpr std::string_view kLocalAddr = "127.0.0.1:8776";
inline constexpr std::string_view kLocalOrigin = "http://127.0.0.1:8776";

// The https origin of the cloud translation service the page may call with the user's own key.
inline constexpr std::string_view kCloudApiOrigin = "https://generativelanguage.googleapis.com";

// A header value is readable when every byte is a tab or lies in 0x20..0x7E.
bool header_readable(std::string_view value);

// The plain-text 403 of every guard and WebSocket check.
Response forbidden(std::string_view message);

// Host must be exactly kLocalAddr: "Missing host" / "Invalid host".
std::optional<Response> host_guard(const Request& req);

// Origin, when present, must be given once and be exactly kLocalOrigin; `message` is the refusal text.
std::optional<Response> origin_guard(const Request& req, std::string_view message);

// Host, then Origin ("Invalid origin"), then the x-corvana-token header against the session token,
// compared in constant time over equal lengths ("Invalid session token").
std::optional<Response> api_guard(const Request& req, std::string_view session_token);

// Constant-time equality of two texts of the same length; false for different lengths.
bool token_equals(std::string_view given, std::string_view expected);

// A fresh script nonce: 16 random bytes as 32 lowercase hex digits.
std::string csp_nonce();

// The seven security headers, in their fixed order; only the policy depends on the nonce.
std::array<std::pair<std::string_view, std::string>, 7> security_headers(std::string_view nonce);

// 200 text/html; charset=utf-8 followed by the security headers, with the page as body.
Response page_reply(std::string html, std::string_view nonce);

}  // namespace corvana::server
