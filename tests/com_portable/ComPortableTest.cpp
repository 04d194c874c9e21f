/*
 * Checks three portable helpers of the COM layer against fixed tables: names for OPC result codes,
 * conversion between FILETIME halves and local date-times, and splitting of browse paths into
 * elements. Each test loops over its cases and streams the input into the failure message, so a
 * mismatch names the case that caused it.
 */
#include <gtest/gtest.h>

#include "com/BrowsePath.h"
#include "com/FileTimes.h"
#include "com/OPCCodeNames.h"

namespace vela::com {
namespace {

// Codes absent from the table, zero and all-ones among them, must all come back as E_UNKNOWN, and
// two different codes may share one name.
TEST(OPCCodeNames, NamesEveryTabledCodeAndOnlyThose) {
    struct Case {
        uint32_t code;
        const char* name;
    } const cases[] = {
        {0x0004000E, "S_CLAMP"},           {0x40041003, "S_MOREDATA"},        {0x80020005, "E_RANGE"},
        {0x8002000A, "E_RANGE"},           {0xC0040007, "E_UNKNOWNITEMNAME"}, {0xC0040008, "E_UNKNOWNITEMNAME"},
        {0xC0040403, "E_INVALIDCONTINUATIONPOINT"}, {0xC004100D, "E_NODATAEXISTS"}, {0x0004000D, "S_UNSUPPORTEDRATE"},
        {0x00000000, "E_UNKNOWN"},         {0x80004005, "E_UNKNOWN"},         {0xC0040002, "E_UNKNOWN"},
        {0xFFFFFFFF, "E_UNKNOWN"},
    };
    // The code is cast to int32_t because OPCCodeName takes a signed value; std::hex prints a
    // failing code in hex.
    for (const auto& c : cases) EXPECT_EQ(OPCCodeName(static_cast<int32_t>(c.code)), c.name) << std::hex << c.code;
}

TEST(FileTimes, ZeroHalvesAreNoTimeAndOthersRoundTrip) {
    // A zero in either half means no time, so a time counts only when both its low and high dwords
    // are nonzero.
    EXPECT_EQ(LocalFromFileTime(0, 0), 0);
    EXPECT_EQ(LocalFromFileTime(0, 30000000), 0);
    EXPECT_EQ(LocalFromFileTime(12345, 0), 0);
    EXPECT_EQ(FileTimeFromLocal(0), 0u);
    // 2026-12-13 12:00:00 UTC
    const uint64_t ticks = 134101152000000000ull;
    const DateTime local = LocalFromFileTime(static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32));
    EXPECT_NEAR(LocalToUtc(local), FileTimeToDateTime(ticks), 1e-9);
    // Converting back to ticks may drift by up to 10000 ticks, the tolerance allowed here.
    EXPECT_NEAR(static_cast<double>(FileTimeFromLocal(local)), static_cast<double>(ticks), 10000.0);
    // beyond the last date-time: no time rather than garbage
    EXPECT_EQ(LocalFromFileTime(0xFFFFFFFF, 0xFFFFFFFF), 0);
}

// The cases cover surrounding spaces being trimmed, a doubled quote inside quotes standing for one
// quote, an unclosed quote, and control characters being dropped.
TEST(SplitBrowsePath, SplitsAtPointsSlashesAndCommas) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V elements;
    } const cases[] = {
        {"P.A/T", {"P", "A", "T"}},
        {"Plant.Tank1", {"Plant", "Tank1"}},
        {"", {}},
        {"A.", {"A", ""}},
        {" A . B ", {"A", "B"}},
        {"\"x\"\"y\".z", {"x\"y", "z"}},
        {"\"open", {"open"}},
        {"a,b", {"a", "b"}},
        {"\t\x01name\x02", {"name"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitBrowsePath(c.text), c.elements) << c.text;
}

}  // namespace
}  // namespace vela::com
