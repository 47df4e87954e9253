// Recognition of one clip on the Zipformer engine: one binary WebSocket message out, one text
// message back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "asr/asr_result.h"
#include "runtime/result.h"

namespace corvana::asr {

struct ZipformerEngine;

// Recognises one clip of 16 kHz mono samples (any length, empty included) on the Zipformer engine;
// the result's lang is always "vi". Each attempt opens its own connection, sends the audio message,
// and takes the first message back, which must be a text message within the reply time-out (a
// ping, pong, binary or close frame, the end of the stream, a reply over 16 MiB or a read error
// fail the attempt). After the reply it sends the text "Done" and a close frame without waiting
// for the server's. A failed first attempt makes the engine replace the process it used and the
// clip is sent once more. Errors: the engine start's own text, unchanged; "sherpa ws connect failed",
// "sherpa ws send failed", "sherpa ws timeout or unexpected reply" (the stage where the second
// attempt failed); "sherpa json: {}" and "sherpa response missing text field" (never retried).
// Holds no lock during the exchange; many calls may run at once. Prints nothing.
[[nodiscard]] boost::asio::awaitable<Result<AsrResult>> zipformer_transcribe(std::vector<float> samples,
                                                                             std::shared_ptr<ZipformerEngine> engine);

// The audio message: i32 16000, u32 byte count (4n), then the samples as little-endian f32; NaN and
// infinities become +0.0, the rest is clamped to [-1, 1] (inside it, bit for bit).
[[nodiscard]] std::vector<uint8_t> sherpa_audio_message(std::span<const float> samples);

// The text of a reply: "sherpa json: {}" when it is not one JSON value (white space around it
// allowed), "sherpa response missing text field" when that value is not an object with a string
// member `text`.
[[nodiscard]] Result<std::string> parse_sherpa_reply(std::string_view reply);

}  // namespace corvana::asr
