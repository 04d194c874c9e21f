/*
 * Maps a result code to its short OPC name by binary search over a table sorted by code; any code
 * not in the table gives "E_UNKNOWN".
 */
#include "com/OPCCodeNames.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vela::com {

namespace {

// Entries must stay in ascending order of code for the search below. A name may stand for more
// than one code, so a lookup by name is not possible here.
constexpr std::pair<uint32_t, const char*> kNames[] = {
    {0x0004000D, "S_UNSUPPORTEDRATE"}, {0x0004000E, "S_CLAMP"}, {0x0004000F, "S_INUSE"},
    {0x00040200, "S_ALREADYACKED"}, {0x00040201, "S_INVALIDBUFFERTIME"}, {0x00040202, "S_INVALIDMAXSIZE"},
    {0x00040203, "S_INVALIDKEEPALIVETIME"}, {0x00040303, "S_LOW_AUTHN_LEVEL"}, {0x00040404, "S_DATAQUEUEOVERFLOW"},
    {0x40041002, "S_NODATA"}, {0x40041003, "S_MOREDATA"}, {0x40041005, "S_CURRENTVALUE"},
    {0x40041006, "S_EXTRADATA"}, {0x4004100E, "S_INSERTED"}, {0x4004100F, "S_REPLACED"},
    {0x80020005, "E_RANGE"}, {0x8002000A, "E_RANGE"}, {0x80041007, "W_NOFILTER"},
    {0xC0040001, "E_INVALIDHANDLE"}, {0xC0040004, "E_BADTYPE"}, {0xC0040005, "E_PUBLIC"},
    {0xC0040006, "E_BADRIGHTS"}, {0xC0040007, "E_UNKNOWNITEMNAME"}, {0xC0040008, "E_UNKNOWNITEMNAME"},
    {0xC0040009, "E_INVALIDFILTER"}, {0xC004000A, "E_INVALIDITEMPATH"}, {0xC004000B, "E_RANGE"},
    {0xC004000C, "E_DUPLICATENAME"}, {0xC0040010, "E_INVALIDCONFIGFILE"}, {0xC0040011, "E_NOTFOUND"},
    {0xC0040203, "E_INVALIDPID"}, {0xC0040204, "E_INVALIDTIME"}, {0xC0040205, "E_BUSY"},
    {0xC0040206, "E_NOINFO"}, {0xC0040301, "E_PRIVATE_ACTIVE"}, {0xC0040302, "E_LOW_IMPERS_LEVEL"},
    {0xC0040400, "E_DEADBANDNOTSET"}, {0xC0040401, "E_DEADBANDNOTSUPPORTED"}, {0xC0040402, "E_NOBUFFERING"},
    {0xC0040403, "E_INVALIDCONTINUATIONPOINT"}, {0xC0040405, "E_RATENOTSET"}, {0xC0040406, "E_NOTSUPPORTED"},
    {0xC0040407, "E_STALEVALUE"}, {0xC0040408, "E_WRITEONLY"}, {0xC0040409, "E_READONLY"},
    {0xC0041001, "E_MAXEXCEEDED"}, {0xC0041004, "E_INVALIDAGGREGATE"}, {0xC0041008, "E_UNKNOWNATTRID"},
    {0xC0041009, "E_NOT_AVAIL"}, {0xC004100A, "E_INVALIDDATATYPE"}, {0xC004100B, "E_DATAEXISTS"},
    {0xC004100C, "E_INVALIDATTRID"}, {0xC004100D, "E_NODATAEXISTS"},
};

// An entry added out of order fails the build, rather than making lower_bound miss codes without
// any sign.
static_assert(std::is_sorted(std::begin(kNames), std::end(kNames),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

}  // namespace

std::string OPCCodeName(int32_t code) {
    // The code is reinterpreted as unsigned so that codes with bit 31 set, which are negative as
    // int32, compare in the same order as the table's unsigned keys.
    const auto key = static_cast<uint32_t>(code);
    // lower_bound finds the first entry whose code is not below the key.
    const auto it = std::lower_bound(std::begin(kNames), std::end(kNames), key,
                                     [](const auto& entry, uint32_t k) { return entry.first < k; });
    // That entry names the code only if its key is equal; otherwise, or past the end, the result
    // is "E_UNKNOWN".
    return it != std::end(kNames) && it->first == key ? it->second : "E_UNKNOWN";
}

}  // namespace vela::com
