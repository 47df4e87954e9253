/*
 * Decides who may see a share and serves the transcript rows to them. The history handler parses
 * the query, picks each credential, runs the check under the slot's mutex and reads the rows only
 * once admitted. The count of wrong PINs lives in the share record, so separate requests add to
 * the same total.
 */
#include "viewer/viewer_access.h"

#include <vector>

#include "app/app_state.h"
#include "http/guards.h"
#include "session/transcript.h"
#include "session/subtitle_row.h"
#include "viewer/viewer_session.h"

namespace corvana::viewer {
namespace {

// A readable header's value, else the query's, else empty.
std::string credential(const server::Request& req, std::string_view header, const std::optional<std::string>& query) {
  // An unreadable header counts as absent, so the query value still gets its turn.
  if (auto value = req.header(header); value && server::header_readable(*value)) return std::string(*value);
  return query.value_or(std::string());
}

}  // namespace

std::optional<server::Response> extract_viewer_query(const server::Request& req, ViewerQuery& out) {
  server::QueryMap query;
  if (auto refusal = server::parse_query(req.query, {"t", "pin"}, query)) return refusal;
  if (auto it = query.find("t"); it != query.end()) out.t = std::move(it->second);
  if (auto it = query.find("pin"); it != query.end()) out.pin = std::move(it->second);
  return std::nullopt;
}

bool check_viewer_access(const std::shared_ptr<ViewerSession>& slot, std::string_view token, std::string_view pin,
                         std::chrono::steady_clock::time_point now) {
  if (!slot) return false;
  ViewerSession& share = *slot;
  if (now >= share.expires_at) return false;
  if (share.failed_pin_attempts.load() >= kMaxPinFailures) return false;
  // Both comparisons always run, so the time taken tells nothing about which one failed.
  const bool token_ok = server::token_equals(token, share.token);
  const bool pin_ok = server::token_equals(pin, share.pin);
  if (token_ok && pin_ok) return true;
  // With 9 counted, one more wrong PIN makes 10, and from then on the limit test above refuses
  // even the right PIN.
  if (token_ok) share.failed_pin_attempts.fetch_add(1);
  return false;
}

boost::asio::awaitable<server::Response> handle_viewer_history(std::shared_ptr<app::AppState> state, ShareEnv env,
                                                               server::Request req) {
  ViewerQuery query;
  if (auto refusal = extract_viewer_query(req, query)) co_return std::move(*refusal);
  const std::string token = credential(req, "x-viewer-token", query.t);
  const std::string pin = credential(req, "x-viewer-pin", query.pin);
  bool allowed = false;
  {
    // The lock ends with this block, before the transcript is awaited, so reading rows never holds
    // up the toggle or other checks.
    auto slot = co_await env.slot->lock();
    allowed = check_viewer_access(*slot, token, pin, env.clock->now());
  }
  if (!allowed) co_return server::api_error(server::http::status::forbidden, kViewerAccessDenied);
  co_return server::json_reply(server::http::status::ok, session::rows_json_array(co_await state->transcript.rows()));
}

}  // namespace corvana::viewer
