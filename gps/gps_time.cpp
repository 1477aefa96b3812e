// The epoch goes through file time so that all arithmetic after the one truncation is exact
// 64-bit integer arithmetic.
#include "gps/gps_time.hpp"

#include <cmath>
#include <cstdint>

namespace kvora::gps {

void SetGpsTime(platform::SystemTime& gpsTime, double hundredths) noexcept {
  gpsTime = platform::SystemTime{1999, 8, gpsTime.dayOfWeek, 22, 0, 0, 0, 0};
  platform::FileTime epoch = 0;
  platform::SystemTimeToFileTime(gpsTime, epoch);
  const double ticks = hundredths * 100000.0;  // 100-ns units
  // A value beyond the 64-bit range has no calendar time; keep the epoch rather than overflow.
  if (!(std::fabs(ticks) < 9.0e18)) return;
  platform::FileTimeToSystemTime(epoch + static_cast<std::int64_t>(ticks), gpsTime);
}

}  // namespace kvora::gps
