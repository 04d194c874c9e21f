#pragma once
// Item and status times of a classic DA server: FILETIMEs (UTC, 100 ns) on the wire, local
// date-times in the toolkit.
#include <cstdint>

#include "base/DateTime.h"

namespace vela::com {

// The local date-time of a UTC file time given as its two halves; 0 (no time) when either
// half is 0 or the time cannot be converted.
DateTime LocalFromFileTime(uint32_t low, uint32_t high);
// The UTC file time of a local date-time; 0 when it cannot be converted.
uint64_t FileTimeFromLocal(DateTime local);

}  // namespace vela::com
