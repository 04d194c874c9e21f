/*
 * Turns GetProperties exchanges into the toolkit's property records. QueryAvailableProperties
 * builds one request for a list of items, sends it and hands the reply to TakePropertyReplies,
 * which matches each reply list to its request entry; TakeList then fills that entry's records,
 * converting values through ConvertPropertyValue and PropertyDataType. FetchEUInfos runs one such
 * exchange for properties 7, 8, 103 and 102 and turns the records into each item's EU type and EU
 * information. The helpers in the anonymous namespace read numbers and names leniently and fall
 * back to 0 or Null where the text fits nothing.
 */
#include "xml/da/XmlDaProperties.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/Text.h"
#include "xml/SoapValues.h"
#include "xml/XmlDaCodes.h"
#include "xml/da/XmlDaConnection.h"

namespace vela::xml {
namespace {

constexpr int32_t kInvalidDataType = static_cast<int32_t>(0xC004100A);

// Trims blanks, drops one leading '+', and accepts only text that parses completely as an int32: "
// +12 " gives 12, while "", "7x" or a value out of int32 range give nothing.
std::optional<int32_t> NumberOf(std::string_view text) {
    text = TrimBlanks(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int32_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// The text of a scalar value; Null reads as empty. Raises for arrays.
std::string TextOf(const Variant& value) {
    if (value.IsNull()) return {};
    if (value.IsArray()) throw VariantError(kDispETypeMismatch, "an array where a name was expected");
    return value.ToString();
}

// VarTypeOfSchemaName also returns vtBSTR for names it does not know, so a vtBSTR result for any
// name other than "string" or "duration" is retried as a number ("8" gives VarType 8) and
// otherwise stays vtBSTR.
VarType ScalarTypeOfName(std::string_view name) {
    const VarType type = VarTypeOfSchemaName(name);
    // the schema names map what they do not know to strings as well
    if (type != vtBSTR || name == "string" || name == "duration") return type;
    if (const auto number = NumberOf(name)) return static_cast<VarType>(*number);
    return vtBSTR;
}

// Matches without regard to case; the enum value is the index of the matching name, and an unknown
// name gives the enum's unknown value.
qualityBits QualityOfName(std::string_view name) {
    name = TrimBlanks(name);
    const auto& names = EnumNames<qualityBits>::names;
    const auto found =
        std::find_if(names.begin(), names.end(), [&](std::string_view n) { return EqualsNoCase(n, name); });
    return found == names.end() ? EnumNames<qualityBits>::unknown : static_cast<qualityBits>(found - names.begin());
}

// A non-string scalar is taken as its integer; text is matched case-insensitively against the
// three names (1, 2, 3), then tried as a number, else 0; Null reads as empty text and gives 0,
// while an array raises in TextOf.
int32_t AccessRightsOf(const Variant& value) {
    if (!value.IsNull() && !value.IsArray() && value.Type() != vtBSTR) return value.ToInt32();
    const std::string text = TextOf(value);
    const std::string_view t = TrimBlanks(text);
    if (EqualsNoCase(t, "readable")) return 1;
    if (EqualsNoCase(t, "writable")) return 2;
    if (EqualsNoCase(t, "readWritable")) return 3;
    return NumberOf(t).value_or(0);
}

// Like AccessRightsOf, except that text other than the two names gives 0.
int32_t EUTypeOf(const Variant& value) {
    if (!value.IsNull() && !value.IsArray() && value.Type() != vtBSTR) return value.ToInt32();
    const std::string text = TextOf(value);
    const std::string_view t = TrimBlanks(text);
    if (EqualsNoCase(t, "analog")) return 1;
    if (EqualsNoCase(t, "enumerated")) return 2;
    return 0;
}

std::string ErrorText(const GetPropertiesResponse& reply, const std::string& id) {
    for (const OPCError& error : reply.Errors)
        if (error.ID == id) return error.Text;
    return {};
}

// A list carrying a ResultID stands for a failure of the whole item: it becomes one record with id
// 0 and that code, and its text is looked up among the reply's errors.
void TakeList(const GetPropertiesResponse& reply, const PropertyReplyList& list, TVelaItemProperties& into) {
    if (!list.ResultID.empty()) {
        TVelaItemProperty& failure = into.Add();
        failure.FId = 0;
        failure.FStatusCode = ResultIdToCode(list.ResultID);
        failure.FDescription = ErrorText(reply, list.ResultID);
        failure.FValue = Variant();
        return;
    }
    for (const ItemProperty& property : list.Properties) {
        TVelaItemProperty& entry = into.Add();
        entry.FId = PropertyNameToId(property.Name);
        entry.FStatusCode = ResultIdToCode(property.ResultID);
        entry.FDescription = property.Description.empty() ? property.Name : property.Description;
        // A value that cannot be converted is kept as received and the record's status is set to
        // kInvalidDataType, so the record is not dropped.
        try {
            entry.FValue = ConvertPropertyValue(entry.FId, property.Value);
        } catch (const std::exception&) {
            entry.FValue = property.Value;
            entry.FStatusCode = kInvalidDataType;
        }
        entry.FDataType = PropertyDataType(entry.FId, entry.FValue);
    }
}

// The NUL between path and name keeps ("a","bc") and ("ab","c") apart as keys.
std::string KeyOf(const std::string& path, const std::string& name) {
    std::string key = path;
    key.push_back('\0');
    return key + name;
}

bool SameItem(const PropertyReplyList& list, const ItemIdentifier& asked) {
    return list.ItemName == asked.ItemName && list.ItemPath == asked.ItemPath;
}

// A missing or failed property, or a value that does not convert, reads as 0.
double DoubleOf(const TVelaItemProperty* property) {
    if (!property || property->FStatusCode != 0) return 0;
    try {
        return property->FValue.ToDouble();
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

// "xsd:ArrayOfInt" becomes "ArrayOfInt", then "int" once the prefix is removed and its first
// letter lowered; the element type gets the array bit unless a numeric name already carries it. A
// bare "ArrayOf" is looked up as a scalar name.
VarType VarTypeOfTypeName(std::string_view qualifiedName) {
    std::string name(LocalPart(TrimBlanks(qualifiedName)));
    if (name.size() > 7 && name.starts_with("ArrayOf")) {
        name.erase(0, 7);
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        const VarType element = ScalarTypeOfName(name);
        if ((element & vtArray) == 0) return static_cast<VarType>(element | vtArray);
        return element;
    }
    return ScalarTypeOfName(name);
}

Variant ConvertPropertyValue(int32_t id, const Variant& value) {
    if (value.IsEmpty()) return value;
    switch (id) {
        case 1: return Variant(static_cast<int16_t>(VarTypeOfTypeName(TextOf(value))));
        case 3:
            // A quality sent as Null counts as good.
            if (value.IsNull()) return Variant(static_cast<int16_t>(QualityToDa(qualityBits::good)));
            return Variant(static_cast<int16_t>(QualityToDa(QualityOfName(TextOf(value)))));
        case 5: return Variant(AccessRightsOf(value));
        case 7: return Variant(EUTypeOf(value));
        default: return value;
    }
}

int32_t PropertyDataType(int32_t id, const Variant& value) {
    switch (id) {
        case 1:
        case 3: return vtI2;
        case 4: return vtDATE;
        case 5: return vtI4;
        case 6: return vtR4;
        default: return value.Type();
    }
}

void TakePropertyReplies(const GetPropertiesResponse& reply, const std::vector<ItemIdentifier>& asked,
                         TVelaPropertyRequests& items) {
    // Entries beyond the shorter of asked and items are never answered.
    const size_t count = std::min(asked.size(), items.size());
    std::vector<bool> answered(count, false);
    // the entries of each item in request order, for lists out of their place; each key's
    // cursor only moves forward, so a reply of many strangers costs no more than its length
    std::unordered_map<std::string, std::pair<std::vector<size_t>, size_t>> byName;
    for (size_t k = 0; k < count; ++k) byName[KeyOf(asked[k].ItemPath, asked[k].ItemName)].first.push_back(k);
    // With asked [A, B, A] and lists [B, A, A]: list 0 does not name A, so B's index sends it to
    // entry 1; list 1 does not name B, so A's first unanswered entry, 0, takes it; list 2 matches
    // entry 2 by place.
    for (size_t i = 0; i < reply.PropertyLists.size(); ++i) {
        const PropertyReplyList& list = reply.PropertyLists[i];
        size_t target = count;
        // a list without names is taken by its place alone
        if (i < count && !answered[i] && ((list.ItemName.empty() && list.ItemPath.empty()) || SameItem(list, asked[i]))) {
            target = i;
        } else if (auto found = byName.find(KeyOf(list.ItemPath, list.ItemName)); found != byName.end()) {
            auto& [entries, next] = found->second;
            while (next < entries.size() && answered[entries[next]]) ++next;
            if (next < entries.size()) target = entries[next];
        }
        if (target == count) continue;
        // An entry is marked answered even when it has no properties record to fill, so no later
        // list can land in it.
        answered[target] = true;
        if (items[target].properties) TakeList(reply, list, *items[target].properties);
    }
}

bool TVelaXMLDAConnection::QueryAvailableProperties(TVelaPropertyRequests& items, const TStrings& propertyIds,
                                                    bool raiseErrors, bool withValues) {
    // An empty list sends no request.
    if (items.empty()) return false;
    GetProperties request;
    request.ItemIDs.reserve(items.size());
    for (const TVelaPropertyRequest& item : items) {
        auto [path, name] = SplitItemId(item.itemId);
        ItemIdentifier& id = request.ItemIDs.emplace_back();
        id.ItemPath = std::move(path);
        id.ItemName = std::move(name);
    }
    request.LocaleID = "en";
    request.ItemPath.clear();
    request.ClientRequestHandle = ClientName();
    // Without property ids the server is asked for all properties.
    request.ReturnAllProperties = propertyIds.empty();
    for (const std::string& id : propertyIds) {
        // an id that is no number is taken for a property name
        const auto number = NumberOf(id);
        request.PropertyNames.push_back(number ? PropertyIdToName(*number) : std::string(TrimBlanks(id)));
    }
    request.ReturnPropertyValues = withValues;

    GetPropertiesResponse reply;
    // A failed exchange propagates only when raiseErrors is set; otherwise the entries are left
    // untouched and the result is false.
    try {
        reply = RequestGetProperties(GetConnectData(), request);
    } catch (const std::exception&) {
        if (raiseErrors) throw;
        return false;
    }
    if (reply.GetPropertiesResult) FeedServerTime(*reply.GetPropertiesResult);
    TakePropertyReplies(reply, request.ItemIDs, items);
    // True as soon as the reply holds any list, even if every list reports a failure.
    return !reply.PropertyLists.empty();
}

bool FetchEUInfos(TVelaXMLDAConnection& connection, TVelaItemList& items) {
    if (items.Empty()) return false;
    // The lists are sized once, before their addresses go into requests, so those pointers stay
    // valid throughout the exchange.
    std::vector<TVelaItemProperties> lists(items.Count());
    TVelaPropertyRequests requests;
    requests.reserve(items.Count());
    for (size_t i = 0; i < items.Count(); ++i) requests.push_back({items[i].FItemID, &lists[i]});
    // Errors are not raised here, so a failed exchange leaves every item's EU fields as they were
    // and returns false.
    if (!connection.QueryAvailableProperties(requests, {"7", "8", "103", "102"}, false, true)) return false;
    for (size_t i = 0; i < items.Count(); ++i) {
        TVelaItemData& item = items[i];
        const TVelaItemProperty* type = lists[i].ById(7);
        int32_t euType = 0;
        // Only a record without an error status gives the EU type; a value that fails to convert
        // counts as 0.
        if (type && type->FStatusCode == 0) {
            try {
                euType = EUTypeOf(type->FValue);
            } catch (const std::exception&) {
                euType = 0;
            }
        }
        if (euType == 1) {
            item.FEUType = 1;
            // Low EU (103) comes first, then high EU (102); either one missing or failed reads as
            // 0.
            item.FEUInfo = Variant::FromElements(vtR8, {Variant(DoubleOf(lists[i].ById(103))),
                                                        Variant(DoubleOf(lists[i].ById(102)))});
        } else if (euType == 2) {
            item.FEUType = 2;
            const TVelaItemProperty* info = lists[i].ById(8);
            // An enumerated item whose euInfo is missing or failed gets Null.
            item.FEUInfo = info && info->FStatusCode == 0 ? info->FValue : Variant::Null();
        } else {
            item.FEUType = 0;
            item.FEUInfo = Variant::Null();
        }
    }
    return true;
}

}  // namespace vela::xml
