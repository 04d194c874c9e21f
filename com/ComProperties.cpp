// Item properties of a classic DA server: the DA 3.0 query through IOPCBrowse, the DA 2.0 one
// through IOPCItemProperties.
#include <algorithm>
#include <charconv>

#include "base/OleVariant.h"
#include "com/ComConnection.h"

namespace vela::com {

namespace {

// Property id whose value, read during a DA 2.0 query with values, decides whether properties 2 to
// 4 get the kWriteOnly status.
constexpr int32_t kPropertyAccessRights = 5;
// Stored as a 64-bit status: the 32-bit code is sign-extended, so it stays negative like the
// HRESULT it comes from.
constexpr int64_t kWriteOnly = static_cast<int64_t>(static_cast<int32_t>(0xC0040408));

// Adds one placeholder entry with id 0, description "error" and an empty value, carrying the
// failing status; the DA 3.0 path passes data type 0, the DA 2.0 path -1.
void AddErrorEntry(TVelaItemProperties& list, int64_t status, int32_t dataType) {
    TVelaItemProperty& entry = list.Add();
    entry.FId = 0;
    entry.FDescription = "error";
    entry.FDataType = dataType;
    entry.FStatusCode = status;
    entry.FValue = Variant();
}

// The types whose values a DA 2.0 query asks for; others are asked as property 0.
bool ValueTypeWanted(VARTYPE type) {
    // The mask drops the flag bits above the base type, so an array of type 3 (0x2003) is judged
    // as 3 and wanted, while a plain 13 or 14 is not.
    const int t = type & 0xFFF;
    return t == 0 || (t >= 2 && t <= 8) || t == 11 || t == 12 || (t >= 16 && t <= 21) || t == 256;
}

// A conversion that throws yields an empty value and ok false, so the caller can drop that
// property or leave its value empty.
Variant TakeValue(const VARIANT& value, bool& ok) {
    try {
        ok = true;
        return FromOleVariant(value);
    } catch (const std::exception&) {
        ok = false;
        return Variant();
    }
}

// Each id must be whole decimal int32 text: empty text, trailing characters or overflow throw
// EOPCException, and "-1" becomes 0xFFFFFFFF after the cast.
std::vector<DWORD> PropertyNumbers(const TStrings& ids) {
    std::vector<DWORD> numbers;
    for (const std::string& text : ids) {
        int32_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || text.empty())
            throw EOPCException("'" + text + "' is not a valid integer value");
        numbers.push_back(static_cast<DWORD>(value));
    }
    return numbers;
}

// Frees the result tree of GetProperties: each property's strings and variant, each property
// array, then the outer array; a null result is ignored.
void FreeItemProperties(OPCITEMPROPERTIES* results, DWORD count) {
    if (!results) return;
    for (DWORD i = 0; i < count; ++i) {
        OPCITEMPROPERTIES& item = results[i];
        if (item.pItemProperties) {
            for (DWORD p = 0; p < item.dwNumProperties; ++p) {
                CoTaskMemFree(item.pItemProperties[p].szItemID);
                CoTaskMemFree(item.pItemProperties[p].szDescription);
                VariantClear(&item.pItemProperties[p].vValue);
            }
            CoTaskMemFree(item.pItemProperties);
        }
    }
    CoTaskMemFree(results);
}

}  // namespace

// Returns false only when the DA 2.0 path saw an item fail; the DA 3.0 path reports failures as
// error entries and always returns true.
bool TVelaCOMDAConnection::QueryAvailableProperties(TVelaPropertyRequests& items, const TStrings& propertyIds,
                                                    bool raiseErrors, bool withValues) {
    if (items.empty()) return false;
    if (ComSettings().UseDA3Properties && BrowseIF()) {
        QueryProperties3(items, propertyIds, withValues);
        const TVelaItemProperties* first = items.front().properties;
        // When no ids were asked and the first item came back with no properties, the DA 3.0
        // answer is not used and the whole batch is queried again through DA 2.0, which clears the
        // lists first.
        if (propertyIds.empty() && first && first->Count() == 0) {
            bool result = true;
            QueryProperties2(items, propertyIds, raiseErrors, withValues, result);
            return result;
        }
        return true;
    }
    bool result = true;
    QueryProperties2(items, propertyIds, raiseErrors, withValues, result);
    return result;
}

void TVelaCOMDAConnection::QueryProperties3(TVelaPropertyRequests& items, const TStrings& propertyIds,
                                            bool withValues) {
    std::vector<DWORD> numbers = PropertyNumbers(propertyIds);
    ComRef<IOPCBrowse> browse = BrowseIF();
    std::vector<std::wstring> wideIds;
    wideIds.reserve(items.size());
    // wideIds must outlive the call because GetProperties reads through the raw pointers; reserve
    // stops reallocation from moving the strings.
    for (const auto& item : items) wideIds.push_back(Wide(item.itemId));
    std::vector<LPWSTR> idPointers;
    for (auto& id : wideIds) idPointers.push_back(id.data());
    const DWORD count = static_cast<DWORD>(items.size());
    OPCITEMPROPERTIES* results = nullptr;
    // the marshalling wants an array even when it is empty
    DWORD none = 0;
    const HRESULT call = browse->GetProperties(count, idPointers.data(), withValues ? TRUE : FALSE,
                                               static_cast<DWORD>(numbers.size()),
                                               numbers.empty() ? &none : numbers.data(), &results);
    for (DWORD i = 0; i < count; ++i) {
        TVelaItemProperties* list = items[i].properties;
        if (!list) continue;
        list->Clear();
        // a call that failed as a whole answers every item with its code
        const HRESULT itemResult = FAILED(call) || !results ? (FAILED(call) ? call : E_FAIL) : results[i].hrErrorID;
        if (itemResult != 0 && itemResult != 1) {
            // One specific item code is recorded as status 1 instead of as itself.
            AddErrorEntry(*list, itemResult == static_cast<HRESULT>(0xC0040008) ? 1 : itemResult, 0);
            continue;
        }
        if (FAILED(call) || !results || !results[i].pItemProperties) continue;
        const OPCITEMPROPERTIES& found = results[i];
        for (DWORD p = 0; p < found.dwNumProperties; ++p) {
            const OPCITEMPROPERTY& property = found.pItemProperties[p];
            // Properties reporting this code are left out entirely, as are those whose value
            // cannot be converted.
            if (property.hrErrorID == static_cast<HRESULT>(0xC0040203)) continue;
            bool ok = true;
            Variant value = TakeValue(property.vValue, ok);
            if (!ok) continue;
            TVelaItemProperty& entry = list->Add();
            // One property code is replaced by kWriteOnly; any other status is stored as the
            // server gave it.
            entry.FStatusCode = property.hrErrorID == static_cast<HRESULT>(0xC0040006) ? kWriteOnly
                                                                                          : property.hrErrorID;
            entry.FId = static_cast<int32_t>(property.dwPropertyID);
            // The description falls back to the property's item id when it is empty or missing,
            // and to empty text when both are absent.
            entry.FDescription = property.szDescription && *property.szDescription ? Narrow(property.szDescription)
                                 : property.szItemID                              ? Narrow(property.szItemID)
                                                                                  : std::string();
            entry.FValue = std::move(value);
            entry.FDataType = property.vtDataType;
        }
    }
    // Reached on every path, including a failed call where results stays null.
    FreeItemProperties(results, count);
}

void TVelaCOMDAConnection::QueryProperties2(TVelaPropertyRequests& items, const TStrings& propertyIds,
                                            bool raiseErrors, bool withValues, bool& result) {
    for (auto& request : items) {
        TVelaItemProperties* list = request.properties;
        if (!list) continue;
        list->Clear();
        ComRef<IOPCItemProperties> properties = ItemPropertiesIF();
        // Starts at 1, so a missing interface or an empty item id ends in an error entry and a
        // false result; OleCheck does not throw for 1 because it only raises on negative codes.
        HRESULT error = 1;
        std::shared_ptr<TVelaItemProperty> accessRights;
        if (properties && !request.itemId.empty()) {
            std::wstring id = Wide(request.itemId);
            DWORD count = 0;
            TaskMem<DWORD> ids;
            TaskMem<LPWSTR> descriptions;
            TaskMem<VARTYPE> types;
            error = properties->QueryAvailableProperties(id.data(), &count, ids.put(), descriptions.put(),
                                                         types.put());
            if (error == 0 && ids && descriptions && types) {
                for (DWORD p = 0; p < count; ++p) {
                    TVelaItemProperty& entry = list->Add();
                    entry.FId = static_cast<int32_t>(ids[p]);
                    entry.FStatusCode = 0;
                    entry.FDescription = Narrow(descriptions[p]);
                    entry.FDataType = types[p];
                    entry.FValue = Variant();
                }
                // Keeps a shared pointer to the access-rights entry so its value, filled in later,
                // can still be read after the list is rebuilt.
                for (const auto& entry : list->Items())
                    if (entry->FId == kPropertyAccessRights) accessRights = entry;
            }
            // Each description string is freed here because the entries hold copies made by
            // Narrow.
            if (descriptions)
                for (DWORD p = 0; p < count; ++p) CoTaskMemFree(descriptions[p]);
            // A success that left out an array while claiming properties is turned into a failure.
            if (error == 0 && !(ids && descriptions && types) && count > 0) error = E_FAIL;
        }
        if (error != 0) {
            AddErrorEntry(*list, error, -1);
            result = false;
            if (raiseErrors) OleCheck(error);
            continue;
        }
        if (withValues && list->Count() > 0) {
            std::vector<DWORD> asked;
            for (const auto& entry : list->Items())
                asked.push_back(ValueTypeWanted(static_cast<VARTYPE>(entry->FDataType))
                                    ? static_cast<DWORD>(entry->FId)
                                    : 0);
            std::wstring id = Wide(request.itemId);
            TaskMem<VARIANT> values;
            TaskMem<HRESULT> errors;
            const HRESULT call = properties->GetItemProperties(id.data(), static_cast<DWORD>(asked.size()),
                                                                asked.data(), values.put(), errors.put());
            for (size_t p = 0; p < asked.size(); ++p) {
                // Relies on the list keeping the order in which ids went into asked, so index p
                // matches both arrays.
                TVelaItemProperty& entry = (*list)[p];
                entry.FValue = Variant();
                if (SUCCEEDED(call) && values && errors && asked[p] != 0 && errors[p] == 0) {
                    bool ok = true;
                    entry.FValue = TakeValue(values[p], ok);
                }
            }
            if (values)
                for (size_t p = 0; p < asked.size(); ++p) VariantClear(&values[p]);
        }
        // keep the properties asked for; mark what a write-only item cannot give
        const bool writeOnly = withValues && accessRights && !accessRights->FValue.IsEmpty() &&
                               [&] {
                                   try {
                                       return accessRights->FValue.ToInt64() == 2;
                                   } catch (const std::exception&) {
                                       return false;
                                   }
                               }();
        std::vector<std::shared_ptr<TVelaItemProperty>> kept;
        for (const auto& entry : list->Items()) {
            // The id is compared as text, so an asked "05" never matches property 5; this path
            // does not check that the ids are numbers.
            if (!propertyIds.empty() &&
                std::find(propertyIds.begin(), propertyIds.end(), std::to_string(entry->FId)) == propertyIds.end())
                continue;
            if (writeOnly && entry->FId >= 2 && entry->FId <= 4) entry->FStatusCode = kWriteOnly;
            kept.push_back(entry);
        }
        // The list is rebuilt from the kept shared pointers, so the same entry objects survive in
        // their original order.
        list->Clear();
        for (auto& entry : kept) list->Add(std::move(entry));
    }
}

}  // namespace vela::com
