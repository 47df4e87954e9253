/*
 * Turns a WAV clip into a multipart request to a local whisper-server process, and the JSON reply
 * into an AsrResult. A call first takes the shared gate, then has the engine confirm its process,
 * and then enters a send loop that builds the form anew for each attempt. The permit lives until
 * the call returns, so a restart or a resend happens while other whisper requests wait. Request
 * and reply failures come back as error texts whose prefix tells the stage.
 */
#include "asr/whisper_client.h"

#include <chrono>

#include "asr/whisper_engine.h"
#include "knowledge/unicode.h"
#include "runtime/http_client.h"
#include "runtime/json_reader.h"
#include "runtime/random.h"

namespace corvana::asr {
namespace {

namespace asio = boost::asio;

// Counts the first send too, so a final clip is resent at most once.
constexpr int kAsrAttempts = 2;

constexpr std::string_view kPromptDesign =
    "Architecture, Interior Design, Urban Planning, BIM: FFL, SSL, GFA, NFA, clear height, podium, typical floor "
    "plan, Revit, IFC, chủ đầu tư, cao độ sàn hoàn thiện, chiều cao thông thủy.";
constexpr std::string_view kPromptContracts =
    "Project Management and Contracts: tender, BOQ, RFI, variation, scope of work, handover, hồ sơ mời thầu, phạm vi "
    "công việc, phụ lục hợp đồng, phát sinh, bàn giao.";
constexpr std::string_view kPromptFinance =
    "Finance and Accounting: IRR, NPV, CAPEX, OPEX, EBITDA, cash flow, gross profit margin, dòng tiền thuần, tổng "
    "mức đầu tư, tỷ suất hoàn vốn nội bộ.";
constexpr std::string_view kPromptConstruction =
    "Construction, Structural Engineering, MEP, HVAC, ELV: AHU, FCU, RFI, BOQ, QA/QC, slab opening, concrete, nhà "
    "thầu cơ điện, lỗ mở sàn, nghiệm thu, biện pháp thi công.";
constexpr std::string_view kPromptGeneral =
    "Multilingual professional business meeting: BIM, MEP, HVAC, FFL, SSL, GFA, RFI, BOQ, IRR, NPV, CAPEX, OPEX.";

bool read_resp(json::Reader& r, WhisperResp& out) {
  static constexpr std::array<json::Field<WhisperResp>, 2> kFields = {{
      {"text", [](json::Reader& rd, WhisperResp& v) { return rd.read_optional_string(v.text); }, false},
      {"language", [](json::Reader& rd, WhisperResp& v) { return rd.read_optional_string(v.language); }, false},
  }};
  return json::read_record(r, out, "struct WhisperResp", kFields);
}

// The value goes in raw, without escaping or a length, so the part ends where the next boundary
// line starts. That is why the boundary must not occur inside the data.
void add_text_part(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"";
  body += name;
  body += "\"\r\n\r\n";
  body += value;
  body += "\r\n";
}

// Uses the steady clock, so a change of the system time during a call cannot distort the figure.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

std::string_view domain_prompt(std::string_view domain) {
  if (domain == "design") return kPromptDesign;
  if (domain == "contracts") return kPromptContracts;
  if (domain == "finance") return kPromptFinance;
  if (domain == "construction") return kPromptConstruction;
  return kPromptGeneral;
}

// Cantonese is folded into "zh" along with Mandarin. For example " Vietnamese " is trimmed and
// lower-cased to give "vi", while "french" matches nothing and gives "auto".
std::string normalize_whisper_lang(std::string_view language) {
  const std::string l = knowledge::to_lower(knowledge::trim_white_space(language));
  if (l == "vi" || l == "vietnamese") return "vi";
  if (l == "en" || l == "english") return "en";
  if (l == "ja" || l == "japanese") return "ja";
  if (l == "ko" || l == "korean") return "ko";
  if (l == "zh" || l == "yue" || l == "chinese" || l == "mandarin" || l == "cantonese") return "zh";
  if (l == "it" || l == "italian") return "it";
  if (l == "es" || l == "spanish") return "es";
  return "auto";
}

MultipartBody whisper_inference_form(const std::vector<uint8_t>& wav, std::string_view language,
                                     std::string_view prompt) {
  // A view of the same bytes, not a copy, so that the clip can be searched and appended as text.
  // Zero bytes are kept, because the view carries its length.
  const std::string_view wav_text(reinterpret_cast<const char*>(wav.data()), wav.size());
  std::string boundary;
  // Draws again if the boundary happens to occur in the clip or the prompt, since a reader of the
  // form would otherwise end that part too early.
  do {
    boundary = "corvana-" + rt::random_hex(16);
  } while (wav_text.find(boundary) != std::string_view::npos || prompt.find(boundary) != std::string_view::npos);

  MultipartBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  std::string& body = out.body;
  // The extra 2048 bytes leave room for the part headers and the short text fields, so the buffer
  // seldom has to grow and copy the clip again. It is not a limit: a longer prompt still fits.
  body.reserve(wav.size() + 2048);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n";
  body += "Content-Type: audio/wav\r\n\r\n";
  body += wav_text;
  body += "\r\n";
  add_text_part(body, boundary, "response_format", "verbose_json");
  add_text_part(body, boundary, "language", language);
  add_text_part(body, boundary, "temperature", "0.0");
  add_text_part(body, boundary, "temperature_inc", "0.2");
  add_text_part(body, boundary, "no_timestamps", "true");
  add_text_part(body, boundary, "translate", "false");
  add_text_part(body, boundary, "audio_ctx", "0");
  add_text_part(body, boundary, "best_of", "1");
  add_text_part(body, boundary, "beam_size", "1");
  add_text_part(body, boundary, "suppress_nst", "true");
  add_text_part(body, boundary, "prompt", prompt);
  // Otherwise whisper-server computes language probabilities for its reply, an extra encoder and
  // decoder pass per clip that nothing here reads; the detected language is reported either way.
  add_text_part(body, boundary, "no_language_probabilities", "true");
  // The two dashes after the boundary mark the end of the whole form; the delimiters between parts
  // lack them.
  body += "--" + boundary + "--\r\n";
  return out;
}

Result<WhisperResp> parse_whisper_reply(std::string_view body) {
  auto parsed = json::parse<WhisperResp>(body, read_resp, json::After::whitespace_only);
  if (!parsed) return make_error(parsed.error().text);
  return *parsed;
}

asio::awaitable<Result<AsrResult>> whisper_transcribe(std::vector<uint8_t> wav, std::shared_ptr<WhisperEngine> engine,
                                                      std::string lang, std::string domain,
                                                      std::optional<Interim> interim) {
  // Held to the end of the call, on every path: one whisper request at a time across engines.
  std::optional<rt::PriorityGate::Permit> permit;
  if (engine->inference_gate && interim) {
    std::function<bool()> wanted = std::move(interim->still_wanted);
    // A partial clip that came without a check counts as wanted for as long as it waits.
    if (!wanted) wanted = [] { return true; };
    permit = co_await engine->inference_gate->acquire_if_wanted(std::move(wanted));
    // No permit means the clip stopped being wanted while it waited, so the engine is not
    // contacted at all.
    if (!permit) co_return make_error(std::string(kInterimOutOfDate));
  } else if (engine->inference_gate) {
    permit.emplace(co_await engine->inference_gate->acquire());
  }
  // Interim text is worth one request: by the time a second one could be answered, a newer
  // partial or the final clip of its utterance has taken its place.
  const int attempts = interim ? 1 : kAsrAttempts;

  auto target = co_await ensure_whisper_alive(engine, std::nullopt);
  if (!target) co_return target.error();
  // Started after the gate wait and the first process check, so neither counts in stt_ms. A
  // restart and resend inside the loop do count.
  const auto started = std::chrono::steady_clock::now();

  // The engine's restriction wins over the request: a vi_only engine is sent "vi" even when the
  // caller asked for "auto-all".
  const std::string sent = engine->vi_only ? "vi" : lang == "auto-all" ? "auto" : lang;
  const std::string_view prompt = domain_prompt(domain);

  std::optional<rt::HttpResponse> answer;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Built inside the loop because the body is moved into the request; the clip itself stays
    // intact for a second attempt.
    MultipartBody form = whisper_inference_form(wav, sent, prompt);
    rt::HttpRequest req;
    req.method = "POST";
    req.port = target->port;
    req.target = "/inference";
    req.headers.push_back({"Content-Type", std::move(form.content_type)});
    req.body = std::move(form.body);
    auto res = co_await engine->client.send(std::move(req));

    const bool last = attempt + 1 == attempts;
    // Stays 0 when no status was received. A failure while reading the body still carries the
    // status, so a 200 with a broken body is reported below as a JSON error instead of being sent
    // again.
    unsigned status = 0;
    if (res) {
      status = res->status;
    } else if (res.error().stage == rt::HttpStage::body) {
      status = res.error().status;
    } else if (last) {
      co_return make_error("whisper infer: " + res.error().text);
    }
    if (status >= 200 && status <= 299) {
      if (!res) co_return make_error("whisper json: " + res.error().text);
      answer = std::move(*res);
      break;
    }
    if (status != 0 && last) {
      co_return make_error("whisper HTTP " + std::to_string(status) + " " + std::string(rt::http_reason(status)));
    }
    // Reached only with an attempt left, as a last attempt has returned above. Passing the target
    // names the process that failed, so a newer one started by another caller is not replaced too.
    auto restarted = co_await ensure_whisper_alive(engine, *target);
    if (!restarted) co_return restarted.error();
    // The new process may listen on another port, and the next attempt takes its port from here.
    target = std::move(restarted);
  }

  // The loop is left only through its break, because a last attempt without a 2xx returns, so
  // answer holds a value here.
  auto reply = parse_whisper_reply(answer->body);
  if (!reply) co_return make_error("whisper json: " + reply.error().text);
  AsrResult out;
  if (reply->text) out.text = std::string(knowledge::trim_white_space(*reply->text));
  // Without a reported language the one sent is used: "vi" stays "vi" and "auto" stays "auto".
  out.lang = normalize_whisper_lang(reply->language ? *reply->language : sent);
  out.model = engine->model_label;
  out.review = false;
  out.stt_ms = elapsed_ms(started);
  co_return out;
}

}  // namespace corvana::asr
