// The WAV clip that speech recognition uploads: 16-bit PCM, mono, 16 kHz, 44-byte header.
// A pure function; safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvana::asr {

// 44 + 2n bytes. Non-finite samples are written as 0; samples beyond [-1, 1] saturate.
[[nodiscard]] std::vector<uint8_t> encode_wav(std::span<const float> samples);

}  // namespace corvana::asr
