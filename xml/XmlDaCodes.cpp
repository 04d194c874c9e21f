/*
 * Converts between the names that XML-DA messages carry and the numbers DA clients use, each time
 * by a lookup in a constexpr table inside an unnamed namespace, so the functions share no mutable
 * state and need no call order. Result names and property names are found by a linear scan of
 * name-keyed tables. Several result names share one code, so the result table only works from name
 * to code. Qualities are found by indexing with the qualityBits value and server states by an
 * offset, so both depend on the enumerator order in XmlDaMessages.h.
 */
#include "xml/XmlDaCodes.h"

#include <array>
#include <charconv>

#include "base/Text.h"

namespace vela::xml {

namespace {

// Codes are stored unsigned so the table can be written in hex; ResultIdToCode casts them to
// int32_t, which makes every code with the top bit set negative.
struct NamedCode {
    std::string_view name;
    uint32_t code;
};

constexpr std::array kResultCodes{
    NamedCode{"E_INVALIDHANDLE", 0xC0040001}, NamedCode{"E_BADTYPE", 0xC0040004},
    NamedCode{"E_PUBLIC", 0xC0040005}, NamedCode{"E_BADRIGHTS", 0xC0040006},
    NamedCode{"E_UNKNOWNITEMID", 0xC0040007}, NamedCode{"E_UNKNOWNITEMNAME", 0xC0040007},
    NamedCode{"E_UNKNOWN_ITEM_NAME", 0xC0040007}, NamedCode{"E_INVALIDITEMID", 0xC0040008},
    NamedCode{"E_INVALIDITEMNAME", 0xC0040008}, NamedCode{"E_INVALIDFILTER", 0xC0040009},
    NamedCode{"E_UNKNOWNPATH", 0xC004000A}, NamedCode{"E_INVALIDITEMPATH", 0xC004000A},
    NamedCode{"E_RANGE", 0xC004000B}, NamedCode{"E_DUPLICATENAME", 0xC004000C},
    NamedCode{"S_UNSUPPORTEDRATE", 0x0004000D}, NamedCode{"S_CLAMP", 0x0004000E},
    NamedCode{"S_INUSE", 0x0004000F}, NamedCode{"E_INVALIDCONFIGFILE", 0xC0040010},
    NamedCode{"E_NOTFOUND", 0xC0040011}, NamedCode{"E_INVALIDPID", 0xC0040203},
    NamedCode{"E_INVALIDBRANCHNAME", 0xC0040203}, NamedCode{"S_ALREADYACKED", 0x00040200},
    NamedCode{"S_INVALIDBUFFERTIME", 0x00040201}, NamedCode{"S_INVALIDMAXSIZE", 0x00040202},
    NamedCode{"S_INVALIDKEEPALIVETIME", 0x00040203}, NamedCode{"E_INVALIDTIME", 0xC0040204},
    NamedCode{"E_BUSY", 0xC0040205}, NamedCode{"E_NOINFO", 0xC0040206},
    NamedCode{"E_PRIVATE_ACTIVE", 0xC0040301}, NamedCode{"E_LOW_IMPERS_LEVEL", 0xC0040302},
    NamedCode{"S_LOW_AUTHN_LEVEL", 0x00040303}, NamedCode{"E_DEADBANDNOTSET", 0xC0040400},
    NamedCode{"E_DEADBANDNOTSUPPORTED", 0xC0040401}, NamedCode{"E_NOBUFFERING", 0xC0040402},
    NamedCode{"E_INVALIDCONTINUATIONPOINT", 0xC0040403}, NamedCode{"S_DATAQUEUEOVERFLOW", 0x00040404},
    NamedCode{"E_RATENOTSET", 0xC0040405}, NamedCode{"E_NOTSUPPORTED", 0xC0040406},
    NamedCode{"E_STALEVALUE", 0xC0040407}, NamedCode{"E_WRITEONLY", 0xC0040408},
    NamedCode{"E_READONLY", 0xC0040409}, NamedCode{"E_MAXEXCEEDED", 0xC0041001},
    NamedCode{"S_NODATA", 0x40041002}, NamedCode{"S_MOREDATA", 0x40041003},
    NamedCode{"E_INVALIDAGGREGATE", 0xC0041004}, NamedCode{"S_CURRENTVALUE", 0x40041005},
    NamedCode{"S_EXTRADATA", 0x40041006}, NamedCode{"W_NOFILTER", 0x80041007},
    NamedCode{"E_UNKNOWNATTRID", 0xC0041008}, NamedCode{"E_NOT_AVAIL", 0xC0041009},
    NamedCode{"E_INVALIDDATATYPE", 0xC004100A}, NamedCode{"E_DATAEXISTS", 0xC004100B},
    NamedCode{"E_INVALIDATTRID", 0xC004100C}, NamedCode{"E_NODATAEXISTS", 0xC004100D},
    NamedCode{"S_INSERTED", 0x4004100E}, NamedCode{"S_REPLACED", 0x4004100F},
    // XML-DA's own names for the COM errors, and its path error
    NamedCode{"E_FAIL", 0x80004005}, NamedCode{"E_OUTOFMEMORY", 0x8007000E},
    NamedCode{"E_ACCESS_DENIED", 0x80070005}, NamedCode{"E_UNKNOWNITEMPATH", 0xC004000A},
};

// Same value as the table's E_FAIL entry; it is the fallback for unknown names that do not start
// with "S_".
constexpr uint32_t kEFail = 0x80004005;

// Indexed by the qualityBits value, so the sixteen entries must stay in qualityBits enumerator
// order; for example qualityBits::uncertain is 10 and gives 0x40.
constexpr std::array<uint16_t, 16> kQualities{
    0xC0,  // good
    0x00,  // bad
    0x04,  // badConfigurationError
    0x08,  // badNotConnected
    0x0C,  // badDeviceFailure
    0x10,  // badSensorFailure
    0x14,  // badLastKnownValue
    0x18,  // badCommFailure
    0x1C,  // badOutOfService
    0x04,  // badWaitingForInitialData
    0x40,  // uncertain
    0x44,  // uncertainLastUsableValue
    0x50,  // uncertainSensorNotAccurate
    0x54,  // uncertainEUExceeded
    0x58,  // uncertainSubNormal
    0xD8,  // goodLocalOverride
};

struct NamedProperty {
    int32_t id;
    std::string_view name;
};

// Property ids are not contiguous (1..8, 100..108, 600..609), so both directions scan the whole
// table.
constexpr std::array kPropertyNames{
    NamedProperty{1, "dataType"},           NamedProperty{2, "value"},
    NamedProperty{3, "quality"},            NamedProperty{4, "timestamp"},
    NamedProperty{5, "accessRights"},       NamedProperty{6, "scanRate"},
    NamedProperty{7, "euType"},             NamedProperty{8, "euInfo"},
    NamedProperty{100, "engineeringUnits"}, NamedProperty{101, "description"},
    NamedProperty{102, "highEU"},           NamedProperty{103, "lowEU"},
    NamedProperty{104, "highIR"},           NamedProperty{105, "lowIR"},
    NamedProperty{106, "closeLabel"},       NamedProperty{107, "openLabel"},
    NamedProperty{108, "timeZone"},         NamedProperty{600, "typeSystemID"},
    NamedProperty{601, "dictionaryID"},     NamedProperty{602, "typeID"},
    NamedProperty{603, "dictionary"},       NamedProperty{604, "typeDescription"},
    NamedProperty{605, "consistencyWindow"}, NamedProperty{606, "writeBehavior"},
    NamedProperty{607, "unconvertedItemID"}, NamedProperty{608, "unfilteredItemID"},
    NamedProperty{609, "dataFilterValue"},
};

}  // namespace

// Only the first colon splits off a prefix, and the match is exact, so letter case must agree with
// the table. For example, "s0:E_UNKNOWNITEMNAME" gives 0xC0040007, returned as a negative int32_t.
// "S_NEWTHING" gives 1, and "W_NEWTHING" gives E_FAIL.
int32_t ResultIdToCode(std::string_view id) {
    if (id.empty()) return 0;
    // a qualified name: "s0:E_UNKNOWNITEMNAME"
    if (const size_t colon = id.find(':'); colon != std::string_view::npos) id = id.substr(colon + 1);
    for (const NamedCode& c : kResultCodes)
        if (c.name == id) return static_cast<int32_t>(c.code);
    // A name this client does not know is a failure unless it says it is a success: taken as
    // S_FALSE, an unknown error would reach DA clients as a successful read or write.
    return id.starts_with("S_") ? 1 : static_cast<int32_t>(kEFail);
}

// The enum value is the index. A value outside the 16 entries, which only a cast from another
// number can produce, yields 0x04: the byte the table gives badConfigurationError, which is the
// value EnumNames<qualityBits> uses for unknown text.
uint16_t QualityToDa(qualityBits quality) {
    const auto index = static_cast<size_t>(quality);
    return index < kQualities.size() ? kQualities[index] : 0x04;
}

// An ItemValue without a Quality element counts as good, 0xC0, the table's entry for
// qualityBits::good.
uint16_t ItemValueQuality(const ItemValue& value) {
    return value.Quality ? QualityToDa(value.Quality->QualityField) : 0xC0;
}

// The enumerators run from running at 0 to commFault at 5, so adding 1 yields 1..6; reordering
// serverState changes the numbers sent to DA clients.
int32_t ServerStateToDa(serverState state) { return static_cast<int32_t>(state) + 1; }

// For example, 102 gives "highEU", while 5000 has no entry and gives "5000", which
// PropertyNameToId reads back as 5000.
std::string PropertyIdToName(int32_t id) {
    for (const NamedProperty& p : kPropertyNames)
        if (p.id == id) return std::string(p.name);
    return std::to_string(id);
}

// The prefix is cut at the first colon, then names are matched ignoring case, so "s0:HighEU" gives
// 102.
int32_t PropertyNameToId(std::string_view name) {
    if (const size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    for (const NamedProperty& p : kPropertyNames)
        if (EqualsNoCase(p.name, name)) return p.id;
    // Only a whole-string decimal int32_t counts as an id. "-3" gives -3, while "12a", "+5", an
    // empty string or a number beyond the int32_t range gives 999999.
    int32_t id = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (!name.empty() && ec == std::errc() && end == name.data() + name.size()) return id;
    return 999999;
}

// Splits at the first "//": "dev//tag" gives ("dev", "tag"), "a//b//c" gives ("a", "b//c"), and an
// id without "//" gives an empty path with the whole id as the name.
std::pair<std::string, std::string> SplitItemId(const std::string& itemId) {
    const size_t at = itemId.find("//");
    if (at == std::string::npos) return {std::string(), itemId};
    return {itemId.substr(0, at), itemId.substr(at + 2)};
}

}  // namespace vela::xml
