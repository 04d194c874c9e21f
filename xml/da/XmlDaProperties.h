#pragma once
// Item properties over XML-DA: one GetProperties exchange for a whole list of items, the
// property values converted to what a DA client expects (dataType and quality as 16-bit
// numbers, accessRights and euType as 32-bit numbers), and the EU information of items.
// TVelaXMLDAConnection::QueryAvailableProperties is defined in XmlDaProperties.cpp.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/Variant.h"
#include "toolkit/VelaBrowseRecords.h"
#include "toolkit/VelaItemData.h"
#include "xml/XmlDaMessages.h"

namespace vela::xml {

class TVelaXMLDAConnection;

// The VARTYPE of a type name as dataType carries it ("xsd:double", "ArrayOfInt"): the local
// name through the schema names, ArrayOf<name> as an array of it; a name it does not know is
// tried as a number, else it is a string.
VarType VarTypeOfTypeName(std::string_view qualifiedName);

// The value of a property as the toolkit holds it: dataType (1) and quality (3) as 16-bit
// integers, accessRights (5) and euType (7) as 32-bit integers, anything else as read. An
// Empty value (none was asked for) stays Empty. Raises for a value that cannot be converted.
Variant ConvertPropertyValue(int32_t id, const Variant& value);
// The VARTYPE a property record reports: fixed for ids 1, 3, 4, 5 and 6, else the value's.
int32_t PropertyDataType(int32_t id, const Variant& value);

// Appends each reply list of a GetProperties exchange to the entry it answers: reply lists
// are taken in the order of the request (asked[i] is what items[i] asked for), a list naming
// another item goes to the first unanswered entry of that item, and a list that fits no entry
// is dropped. Entries without a list get nothing.
void TakePropertyReplies(const GetPropertiesResponse& reply, const std::vector<ItemIdentifier>& asked,
                         TVelaPropertyRequests& items);

// The EU type and EU information of every item in one exchange (properties 7, 8, 103, 102):
// analog items get FEUType 1 and {low EU, high EU} as an array of doubles, enumerated ones
// FEUType 2 and their euInfo, all others FEUType 0. False when the exchange failed.
bool FetchEUInfos(TVelaXMLDAConnection& connection, TVelaItemList& items);

}  // namespace vela::xml
