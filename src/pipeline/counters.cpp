/*
 * Turns a sample count into seconds at the segmenter's rate: 8000 samples give 0.5.
 */
#include "pipeline/counters.h"

#include "pipeline/segmenter.h"

namespace corvana::pipeline {

double clip_seconds(std::size_t samples) { return static_cast<double>(samples) / static_cast<double>(kSampleRate); }

}  // namespace corvana::pipeline
