// The older part of a long series, thinned: what a drawing of hours of track still shows. Each
// frozen chunk of samples is cut to the samples that shape it, so that a day's document stays a
// few hundred kilobytes while the recent past keeps every sample.
#pragma once

#include <cstddef>

#include "document/snapshot.hpp"

namespace kvora::live {

/// Samples each value series keeps its minimum and maximum over.
inline constexpr std::size_t kExtremeBucketSamples = 256;
/// Most samples kept for the track's turns in one chunk.
inline constexpr std::size_t kMaxTurnSamples = 16;
/// A sample that leaves the track less than this far from the line through its neighbours kept
/// is no turn.
inline constexpr double kTurnToleranceM = 2.0;

/// The samples of `chunk` that shape it, in order: the first and the last; both sides of every
/// gap (a sample without a position next to one with); the turns of the track (the samples
/// farthest from the line of the ones kept, most distant first, until none is farther than
/// kTurnToleranceM or kMaxTurnSamples are kept); and, over every kExtremeBucketSamples, the
/// sample of the least and of the greatest value of each series (PDOP, satellites used, mean
/// signal, depth). At most 2 + gaps + kMaxTurnSamples + 8 per bucket samples.
SampleChunk Decimated(const SampleChunk& chunk);

}  // namespace kvora::live
