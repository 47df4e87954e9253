// The chat-completion client of the translation engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nmt/nmt_engine.h"
#include "runtime/result.h"

namespace corvana::nmt {

// Sends one chat completion (a system and a user message) to the engine and returns the reply
// cleaned by clean_reply (reply_cleanup.h) against `reference`, the text being translated; the
// cleaned text may be empty. One failed attempt (no answer, or a 5xx status) restarts the process
// that request used unless it still answers its health check (ensure_nmt_alive), and tries once
// more. Every request carries the process's API key. Error texts: the engine start's own text,
// unchanged; "nmt request: {}" (second attempt not answered);
// chat_refusal_text (a 4xx comes back at once, without a restart); "nmt json: {}" (reply body
// unreadable or not a chat completion; never retried); "nmt reply cut off at the length limit"
// (finish_reason "length": an unfinished translation is never passed on as one; not retried, the
// same request would be cut again). Runs on the caller's executor; holds no lock during the
// exchange, so calls from several coroutines run side by side. Prints nothing.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> nmt_chat(std::shared_ptr<NmtEngine> engine, std::string system,
                                                                   std::string user, std::string reference,
                                                                   float temperature, std::uint32_t max_tokens);

// The request body: compact JSON, keys in byte order (cache_prompt, max_tokens, messages, stop,
// temperature), the temperature widened exactly to a double (null when not finite).
[[nodiscard]] std::string chat_request_body(const std::string& system, const std::string& user, float temperature,
                                            std::uint32_t max_tokens);

// What a 2xx body says: `content` of the first choice (empty without choices) and whether the
// engine cut that reply off at a length limit (its finish_reason "length": max_tokens or the end of
// the context reached). Nothing when the body is not a chat completion (the caller reports
// "error decoding response body").
struct ChatReply {
  std::string content;
  bool cut_off = false;
};
[[nodiscard]] std::optional<ChatReply> chat_reply(std::string_view body);

// The error text of a refused request (status outside 2xx): "nmt HTTP {code} {reason}", except a
// prompt longer than the engine's context, which names the limit:
// "nmt text too long for the context of {n} tokens".
[[nodiscard]] std::string chat_refusal_text(unsigned status, std::string_view body);

}  // namespace corvana::nmt
