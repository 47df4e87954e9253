#include "asr/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvana::asr {
namespace {

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

int16_t to_pcm16(float x) {
  if (!std::isfinite(x)) return 0;
  const float c = std::max(x, -1.0f);
  float v;
  if (c > 1.0f) {
    v = 32767.0f;
  } else if (c < 0.0f) {
    v = c * 32768.0f;
  } else {
    v = c * 32767.0f;
  }
  v = std::clamp(v, -32768.0f, 32767.0f);
  return static_cast<int16_t>(v);  // truncates towards zero
}

}  // namespace

std::vector<uint8_t> encode_wav(std::span<const float> samples) {
  // The size fields are 32-bit: a clip is at most a few seconds, far below 2 GiB.
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> out(44 + static_cast<size_t>(samples.size()) * 2);
  uint8_t* h = out.data();
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);      // PCM
  put_u16(h + 22, 1);      // mono
  put_u32(h + 24, 16000);  // sample rate
  put_u32(h + 28, 32000);  // byte rate
  put_u16(h + 32, 2);      // block align
  put_u16(h + 34, 16);     // bits per sample
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
  uint8_t* p = h + 44;
  for (float x : samples) {
    put_u16(p, static_cast<uint16_t>(to_pcm16(x)));
    p += 2;
  }
  return out;
}

}  // namespace corvana::asr
