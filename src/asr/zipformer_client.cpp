#include "asr/zipformer_client.h"

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "asr/zipformer_engine.h"
#include "knowledge/acronyms.h"
#include "runtime/json_reader.h"
#include "runtime/random.h"
#include "runtime/websocket.h"

namespace corvana::asr {
namespace {

namespace asio = boost::asio;
using Socket = rt::WebSocket;

constexpr int kAsrAttempts = 2;
constexpr size_t kReplyCap = 16 * 1024 * 1024;  // a broken engine must not exhaust memory

constexpr std::string_view kConnectFailed = "sherpa ws connect failed";
constexpr std::string_view kSendFailed = "sherpa ws send failed";
constexpr std::string_view kNoReply = "sherpa ws timeout or unexpected reply";

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

struct Attempt {
  std::unique_ptr<Socket> ws;  // the attempt's connection, if one was opened
  std::optional<std::string> reply;
  std::string_view failure;    // set when reply is empty
};

asio::awaitable<Attempt> run_attempt(const EngineTarget& target, const std::vector<uint8_t>& message,
                                     ZipformerTimings timings) {
  Attempt a;
  a.ws = std::make_unique<Socket>(co_await asio::this_coro::executor);
  Socket& ws = *a.ws;

  ws.expires_after(timings.connect_timeout);
  const auto cec = co_await ws.connect_loopback(target.port);
  if (cec) {
    a.failure = kConnectFailed;
    co_return a;
  }
  // The audio goes out as several frames whose last one is short: with Nagle's algorithm it waits for
  // the server's acknowledgement of the others, which the server may hold back for up to 40 ms.
  ws.set_no_delay();
  ws.set_read_message_max(kReplyCap);
  // The standard opening handshake only: no extra header, no subprotocol, no extension.
  const auto hec = co_await ws.handshake("127.0.0.1:" + std::to_string(target.port), "/");
  if (hec) {
    a.failure = kConnectFailed;
    co_return a;
  }

  ws.expires_after(timings.send_timeout);
  ws.set_text(false);
  const auto wec = co_await ws.write(std::span<const uint8_t>(message));
  if (wec) {
    a.failure = kSendFailed;
    co_return a;
  }

  // Exactly one message is read: a ping or pong ahead of the reply fails the attempt, so the
  // control handler closes the socket, which ends the read with an error.
  bool control_seen = false;
  ws.on_control([&control_seen, &ws](rt::WsControl kind) {
    if (kind == rt::WsControl::ping || kind == rt::WsControl::pong) {
      control_seen = true;
      ws.close_socket();
    }
  });
  ws.expires_after(timings.reply_timeout);
  const auto rec = co_await ws.read();
  ws.on_control({});
  if (rec || control_seen || !ws.got_text()) {
    a.failure = kNoReply;
    co_return a;
  }
  a.reply = std::string(ws.message());
  co_return a;
}

// "Done", then a close frame without code or reason, written straight to the socket: the server's
// own close frame is not waited for. Failures are ignored.
asio::awaitable<void> say_goodbye(Socket& ws, ZipformerTimings timings) {
  ws.expires_after(timings.send_timeout);
  ws.set_text(true);
  const auto dec = co_await ws.write(std::string_view("Done"));
  if (dec) co_return;
  std::array<uint8_t, 6> close_frame = {0x88, 0x80, 0, 0, 0, 0};  // FIN + close, masked, empty payload
  rt::random_bytes(std::span<unsigned char>(close_frame.data() + 2, 4));
  const auto cec = co_await ws.write_raw(close_frame);
  (void)cec;
}

void drop(std::unique_ptr<Socket>& ws) {
  if (!ws) return;
  ws->close_socket();
  ws.reset();
}

}  // namespace

std::vector<uint8_t> sherpa_audio_message(std::span<const float> samples) {
  std::vector<uint8_t> out(8 + 4 * samples.size());
  put_le32(out.data(), 16000);
  put_le32(out.data() + 4, static_cast<uint32_t>(4 * samples.size()));
  uint8_t* p = out.data() + 8;
  for (float x : samples) {
    float v;
    if (!std::isfinite(x)) {
      v = 0.0f;
    } else if (x < -1.0f) {
      v = -1.0f;
    } else if (x > 1.0f) {
      v = 1.0f;
    } else {
      v = x;
    }
    put_le32(p, std::bit_cast<uint32_t>(v));
    p += 4;
  }
  return out;
}

Result<std::string> parse_sherpa_reply(std::string_view reply) {
  {
    json::Reader r(reply);
    if (!r.skip_value() || !r.expect_end()) return make_error("sherpa json: " + r.fault().text);
  }
  // Well-formed: now its shape.
  json::Reader r(reply);
  std::optional<std::string> text;
  if (r.begin_object()) {
    std::string key;
    while (r.next_member(key)) {
      if (key == "text") {
        std::string value;
        if (!r.read_string(value)) break;  // not a string
        text = std::move(value);
      } else if (!r.skip_value()) {
        break;
      }
    }
  }
  if (!r.ok() || !text) return make_error("sherpa response missing text field");
  return Result<std::string>(boost::system::in_place_value, std::move(*text));
}

asio::awaitable<Result<AsrResult>> zipformer_transcribe(std::vector<float> samples,
                                                        std::shared_ptr<ZipformerEngine> engine) {
  auto target = co_await ensure_zipformer_alive(engine, std::nullopt);
  if (!target) co_return target.error();
  const auto started = std::chrono::steady_clock::now();
  const std::vector<uint8_t> message = sherpa_audio_message(samples);

  Attempt done;
  for (int attempt = 0; attempt < kAsrAttempts; ++attempt) {
    Attempt a = co_await run_attempt(*target, message, engine->timings);
    if (a.reply) {
      done = std::move(a);
      break;
    }
    drop(a.ws);  // abandoned without a closing handshake
    if (attempt + 1 == kAsrAttempts) co_return make_error(std::string(a.failure));
    auto restarted = co_await ensure_zipformer_alive(engine, *target);
    if (!restarted) co_return restarted.error();
    target = std::move(restarted);
  }

  co_await say_goodbye(*done.ws, engine->timings);
  auto text = parse_sherpa_reply(*done.reply);
  drop(done.ws);
  if (!text) co_return text.error();

  AsrResult out;
  out.text = knowledge::normalize_acronyms(*text);
  out.lang = "vi";
  out.model = engine->model_label;
  out.review = false;
  out.stt_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  co_return out;
}

}  // namespace corvana::asr
