#pragma once
// The conversions between XML-DA names and DA numbers: result codes, qualities, property
// names, server states and item identities.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "xml/XmlDaMessages.h"

namespace vela::xml {

// A ResultID or OPCError ID (qualified or not) as an OPC result code: "" gives 0; a name not in
// the table gives S_FALSE (1) when it starts with "S_", else E_FAIL.
int32_t ResultIdToCode(std::string_view id);
// The DA quality of a quality name.
uint16_t QualityToDa(qualityBits quality);
// The DA quality of an item value (no Quality element reads as good).
uint16_t ItemValueQuality(const ItemValue& value);
// 1 running, 2 failed, 3 noConfig, 4 suspended, 5 test, 6 commFault.
int32_t ServerStateToDa(serverState state);

// The XML name of a property id (the decimal id when it has no name).
std::string PropertyIdToName(int32_t id);
// The id of a property name: any prefix before ":" removed, case ignored, a number taken as
// the id, anything else 999999.
int32_t PropertyNameToId(std::string_view name);

// A toolkit item id split at the first "//" into ItemPath and ItemName.
std::pair<std::string, std::string> SplitItemId(const std::string& itemId);

}  // namespace vela::xml
