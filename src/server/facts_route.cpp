/*
 * Checks a translated text against its source and replies with the findings as JSON. The field
 * table drives the reader, which fills the body for the handler; the shared state only supplies
 * the session token for the guard.
 */
#include "server/facts_route.h"

#include <array>
#include <utility>

#include "app/app_state.h"
#include "knowledge/fact_check.h"
#include "http/guards.h"

namespace corvana::server {
namespace {

// Both texts are required, and the array form of the body follows this order.
const std::array<json::Field<FactReq>, 2> kFactFields = {{
    {"source", [](json::Reader& r, FactReq& q) { return r.read_string(q.source); }, true},
    {"translated", [](json::Reader& r, FactReq& q) { return r.read_string(q.translated); }, true},
}};

}  // namespace

bool read_fact_req(json::Reader& reader, FactReq& out) {
  return json::read_record(reader, out, "struct FactReq", kFactFields);
}

boost::asio::awaitable<Response> handle_validate_facts(std::shared_ptr<app::AppState> state, Request req) {
  FactReq body;
  if (auto refusal = read_json_body(req, body, read_fact_req, json::After::whitespace_only)) {
    co_return std::move(*refusal);
  }
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  co_return json_reply(http::status::ok, knowledge::to_json(knowledge::check_facts(body.source, body.translated)));
}

}  // namespace corvana::server
