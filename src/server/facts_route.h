// POST /api/validate-facts: the number-and-acronym check of a translation made elsewhere (the page's
// browser translation). Changes no state, takes no lock and needs no engine.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::server {

// The body of POST /api/validate-facts.
struct FactReq {
  std::string source;
  std::string translated;
};

// Reads FactReq: an object, or an array of exactly the two texts in order.
bool read_fact_req(json::Reader& reader, FactReq& out);

// Body first (nothing may follow its value), then api_guard; 200 with the check written field by field:
// {"passed":..,"missing_numbers":[..],"missing_acronyms":[..]}.
boost::asio::awaitable<Response> handle_validate_facts(std::shared_ptr<app::AppState> state, Request req);

}  // namespace corvana::server
