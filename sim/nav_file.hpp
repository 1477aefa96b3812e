// The simulated constellation as a RINEX 2.11 GPS navigation file: one broadcast ephemeris per
// satellite every two hours over the run, with clocks, group delays and health all zero, so a
// post-processor computes the very orbits the receivers ranged to.
#pragma once

#include <cstdint>
#include <string>

namespace kvora::sim {

/// Seconds between two reference times of the ephemerides written.
inline constexpr int kEphemerisSpacingS = 7200;

/// The navigation file for a run from `startGpsMs` (GPS milliseconds since the GPS epoch)
/// lasting `durationS` seconds (0: one day). With `ionosphere` the header carries the broadcast
/// ionosphere model of a session with errors (ION ALPHA, ION BETA).
std::string NavigationFile(std::int64_t startGpsMs, double durationS, bool ionosphere = false);

}  // namespace kvora::sim
