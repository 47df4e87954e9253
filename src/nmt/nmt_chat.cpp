/*
 * Exchanges one chat completion with the engine over HTTP, in at most two attempts. nmt_chat asks
 * ensure_nmt_alive for a port and key, posts the JSON from chat_request_body and sorts the
 * outcome: a 4xx or an unreadable 2xx body ends the call, while a missing answer or another
 * non-2xx status goes back to ensure_nmt_alive before the second attempt. A 2xx body passes
 * through chat_reply, which walks the nested record readers, and then through clean_reply.
 */
#include "nmt/nmt_chat.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmt/nmt_process.h"
#include "nmt/reply_cleanup.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"

namespace corvana::nmt {

namespace asio = boost::asio;

namespace {

struct ChatMsg {
  std::string content;
};
// finish_reason may be absent. An empty optional never equals "length", so such a reply counts as
// complete.
struct ChatChoice {
  ChatMsg message;
  std::optional<std::string> finish_reason;
};
struct ChatResp {
  std::vector<ChatChoice> choices;
};

bool read_content(json::Reader& r, ChatMsg& m) { return r.read_string(m.content); }

bool read_chat_msg(json::Reader& r, ChatMsg& m) {
  static constexpr std::array<json::Field<ChatMsg>, 1> kFields{{{"content", read_content, true}}};
  return json::read_record(r, m, "struct ChatMsg", kFields);
}

bool read_message(json::Reader& r, ChatChoice& c) { return read_chat_msg(r, c.message); }

bool read_finish_reason(json::Reader& r, ChatChoice& c) { return r.read_optional_string(c.finish_reason); }

bool read_chat_choice(json::Reader& r, ChatChoice& c) {
  static constexpr std::array<json::Field<ChatChoice>, 2> kFields{
      {{"message", read_message, true}, {"finish_reason", read_finish_reason, false}}};
  return json::read_record(r, c, "struct ChatChoice", kFields);
}

// The loop can stop at the end of the array or on a reader error; r.ok() tells the two apart, so a
// broken array is not taken for a short one. An empty array is accepted and leaves choices empty.
bool read_choices(json::Reader& r, ChatResp& resp) {
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    ChatChoice c;
    if (!read_chat_choice(r, c)) return false;
    resp.choices.push_back(std::move(c));
  }
  return r.ok();
}

bool read_chat_resp(json::Reader& r, ChatResp& resp) {
  static constexpr std::array<json::Field<ChatResp>, 1> kFields{{{"choices", read_choices, true}}};
  return json::read_record(r, resp, "struct ChatResp", kFields);
}

constexpr std::string_view kDecodeFailure = "error decoding response body";
constexpr std::string_view kCutOff = "nmt reply cut off at the length limit";
// The context the engine is started with ("-c"), named when a refusal does not give its own.
constexpr std::uint64_t kContextTokens = 1024;

// The error object of a refused request, as far as the context check needs it.
struct ErrorBody {
  std::optional<std::string> type;
  std::optional<std::uint64_t> n_ctx;
};
struct ErrorReply {
  ErrorBody error;
};

// Both body fields are optional, so an error object without them still parses. kBodyFields is
// static, which lets the lambda below use it without a capture.
bool read_error_reply(json::Reader& r, ErrorReply& out) {
  static constexpr std::array<json::Field<ErrorBody>, 2> kBodyFields{{
      {"type", [](json::Reader& rd, ErrorBody& b) { return rd.read_optional_string(b.type); }, false},
      {"n_ctx", [](json::Reader& rd, ErrorBody& b) { return rd.read_optional_u64(b.n_ctx); }, false},
  }};
  static constexpr std::array<json::Field<ErrorReply>, 1> kFields{{
      {"error", [](json::Reader& rd, ErrorReply& e) { return json::read_record(rd, e.error, "struct ErrorBody", kBodyFields); },
       true},
  }};
  return json::read_record(r, out, "struct ErrorReply", kFields);
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

std::string status_text(unsigned status) { return std::to_string(status) + " " + std::string(rt::http_reason(status)); }

}  // namespace

std::string chat_request_body(const std::string& system, const std::string& user, float temperature,
                              std::uint32_t max_tokens) {
  // The order of the assignments does not matter: nlohmann::json keeps object keys sorted.
  nlohmann::json body = nlohmann::json::object();
  body["cache_prompt"] = true;
  body["max_tokens"] = max_tokens;
  body["messages"] = nlohmann::json::array({
      nlohmann::json{{"content", system}, {"role", "system"}},
      nlohmann::json{{"content", user}, {"role", "user"}},
  });
  // Generation stops at the first blank line, so whatever the model would write after it never
  // reaches the reply.
  body["stop"] = nlohmann::json::array({"\n\n"});
  // Widened exactly: 0.2f goes out as 0.20000000298023224.
  const double widened = static_cast<double>(temperature);
  body["temperature"] = std::isfinite(widened) ? nlohmann::json(widened) : nlohmann::json(nullptr);
  return json::to_text(body);
}

std::optional<ChatReply> chat_reply(std::string_view body) {
  auto resp = json::parse<ChatResp>(body, read_chat_resp, json::After::whitespace_only);
  if (!resp) return std::nullopt;
  // No choices is a valid, empty answer here, distinct from the nullopt of an unreadable body, so
  // nmt_chat goes on to clean an empty text.
  if (resp->choices.empty()) return ChatReply{};
  ChatChoice& first = resp->choices.front();
  return ChatReply{std::move(first.message.content), first.finish_reason == "length"};
}

std::string chat_refusal_text(unsigned status, std::string_view body) {
  // llama-server refuses a prompt that does not fit its context with 400 and this error type; the
  // bare status would leave the user guessing why a long text never gets translated.
  if (status == 400) {
    // A body that does not parse, or has another error type, falls through to the plain status
    // text. With n_ctx 2048 the message names 2048 tokens; without n_ctx it names 1024.
    auto reply = json::parse<ErrorReply>(body, read_error_reply, json::After::whitespace_only);
    if (reply && reply->error.type == "exceed_context_size_error") {
      return "nmt text too long for the context of " + std::to_string(reply->error.n_ctx.value_or(kContextTokens)) +
             " tokens";
    }
  }
  return "nmt HTTP " + status_text(status);
}

asio::awaitable<Result<std::string>> nmt_chat(std::shared_ptr<NmtEngine> engine, std::string system, std::string user,
                                              std::string reference, float temperature, std::uint32_t max_tokens) {
  auto target = co_await ensure_nmt_alive(engine, std::nullopt);
  if (!target) co_return target.error();

  const std::string body = chat_request_body(system, user, temperature, max_tokens);
  // The reference stays valid across the suspensions because this coroutine's own engine pointer
  // keeps the supervisor alive.
  const rt::HttpClient& client = engine->supervisor->client;
  for (int attempt = 1;; ++attempt) {
    rt::HttpRequest req;
    req.method = "POST";
    // Port and key are taken from target on every pass, since a restarted process has a newly
    // drawn key and may listen on another port.
    req.port = target->port;
    req.target = "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", bearer(target->api_key)}};
    // Copied, not moved: the request is consumed by send, and a second attempt needs the same
    // body.
    req.body = body;
    auto reply = co_await client.send(std::move(req));

    bool retry = false;
    if (!reply && reply.error().stage == rt::HttpStage::send) {
      if (attempt == 2) co_return make_error("nmt request: " + reply.error().text);
      retry = true;
    } else {
      // Past the send stage a failed exchange still carries a status. If a 200 arrives but its
      // body cannot be read, the call ends with "nmt json" below instead of retrying.
      unsigned status = reply ? reply->status : reply.error().status;
      if (!is_success(status)) {
        // Hides the request body of the same name. It is empty when the reply could not be read,
        // so a 400 then reports only its status.
        const std::string_view body = reply ? std::string_view(reply->body) : std::string_view();
        // A refusal of this request (too long a prompt, ...) says nothing about the engine's
        // health: restarting would only cost every later row the model's load time.
        if (status >= 400 && status <= 499) co_return make_error(chat_refusal_text(status, body));
        // A 503 on the first attempt leads to a retry; a 503 on the second is returned as the
        // error, which bounds the loop.
        if (attempt == 2) co_return make_error(chat_refusal_text(status, body));
        retry = true;
      } else if (!reply) {
        co_return make_error("nmt json: " + reply.error().text);
      }
    }
    if (retry) {
      // Passing the failed target lets the engine compare its generation with the current process,
      // so one already replaced by another caller is not restarted again. The result must be
      // stored, or the retry would use the old port and key.
      target = co_await ensure_nmt_alive(engine, *target);
      if (!target) co_return target.error();
      continue;
    }

    // Only a 2xx reply with a readable body gets here, so dereferencing reply is valid.
    auto answer = chat_reply(reply->body);
    if (!answer) co_return make_error("nmt json: " + std::string(kDecodeFailure));
    if (answer->cut_off) co_return make_error(std::string(kCutOff));
    co_return Result<std::string>(boost::system::in_place_value, clean_reply(answer->content, reference));
  }
}

}  // namespace corvana::nmt
