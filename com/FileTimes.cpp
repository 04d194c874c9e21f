/*
 * Converts between UTC FILETIMEs and local date-times, treating 0 as "no time" in both directions
 * and returning 0 for any value that cannot be converted.
 */
#include "com/FileTimes.h"

#include <cmath>

namespace vela::com {

DateTime LocalFromFileTime(uint32_t low, uint32_t high) {
    // A zero low or high half alone counts as no time.
    if (low == 0 || high == 0) return 0;
    const DateTime utc = FileTimeToDateTime((static_cast<uint64_t>(high) << 32) | low);
    if (utc == 0 || !std::isfinite(utc) || utc > kMaxDateTime) return 0;
    return UtcToLocal(utc);
}

uint64_t FileTimeFromLocal(DateTime local) {
    if (local == 0 || !std::isfinite(local)) return 0;
    try {
        return DateTimeToFileTime(LocalToUtc(local));
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace vela::com
