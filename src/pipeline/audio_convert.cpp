/*
 * Sample conversion for the capture threads: packets of interleaved floats are averaged down to
 * mono and appended to a buffer the caller keeps, and pieces of that buffer are then interpolated
 * to 16 kHz.
 */
#include "pipeline/audio_convert.h"

#include <algorithm>
#include <cmath>

namespace corvana::pipeline {

void downmix_append(std::vector<float>& mono, std::span<const float> interleaved, uint32_t channels,
                    uint32_t frames, bool silent) {
  if (silent) {
    mono.insert(mono.end(), frames, 0.0f);
    return;
  }
  // Guards the division below; it stands after the silent case, which needs no channel count.
  if (channels == 0) return;
  // The smaller of the announced frame count and what the data really holds, so a short span is
  // never read past its end.
  const size_t whole = std::min<size_t>(frames, interleaved.size() / channels);
  const float divisor = static_cast<float>(channels);
  const float* p = interleaved.data();
  for (size_t f = 0; f < whole; ++f, p += channels) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      // A NaN or infinite sample adds nothing, but still counts in the divisor.
      if (std::isfinite(p[c])) sum += p[c];
    }
    mono.push_back(sum / divisor);
  }
}

std::vector<float> resample_to_16k(std::span<const float> x, uint32_t rate) {
  if (rate == 16000) return {x.begin(), x.end()};
  const size_t n = x.size();
  if (n == 0 || rate == 0) return {};
  const double ratio = static_cast<double>(rate) / 16000.0;
  const double len = std::floor(static_cast<double>(n) / ratio);
  const size_t out_len = len > 0 ? static_cast<size_t>(len) : 0;
  std::vector<float> out(out_len);
  for (size_t i = 0; i < out_len; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const double jf = std::floor(pos);
    const size_t j = static_cast<size_t>(jf);
    const float a = x[std::min(j, n - 1)];
    // At 8,000 Hz the ratio is 0.5: for 320 samples, output 639 sits at 319.5, so j + 1 = 320 is
    // clamped to 319 and the last sample is repeated.
    const float b = x[std::min(j + 1, n - 1)];
    const float t = static_cast<float>(pos - jf);
    out[i] = (b - a) * t + a;
  }
  return out;
}

}  // namespace corvana::pipeline
