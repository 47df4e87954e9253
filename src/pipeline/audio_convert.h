// What a capture thread does to the samples it reads: down-mix to mono and convert each 40 ms chunk
// to 16 kHz. Pure functions on plain arrays; no state is carried from one chunk to the next.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvana::pipeline {

// Input frames in one chunk at `rate`: 40 ms, which converts to exactly 640 samples at 16 kHz for
// every usual rate (8,000 to 192,000 Hz).
constexpr uint32_t chunk_frames(uint32_t rate) { return rate / 25; }

// Appends one mono sample per whole frame of `interleaved` (frames x channels floats; a trailing
// partial frame is not read): the sum of the frame's finite samples divided by the channel count.
// A silent packet appends `frames` zeros whatever its data holds.
void downmix_append(std::vector<float>& mono, std::span<const float> interleaved, uint32_t channels,
                    uint32_t frames, bool silent);

// One chunk at `rate` as 16 kHz samples by linear interpolation, without filtering; at 16 kHz a copy.
// Output length floor(n / (rate / 16000)); near the end the right-hand neighbour is the last sample.
[[nodiscard]] std::vector<float> resample_to_16k(std::span<const float> chunk, uint32_t rate);

}  // namespace corvana::pipeline
